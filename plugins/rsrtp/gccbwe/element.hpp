// The "rtpgccbwe" element: a pacer for RTP that sends at 2.5 x its own GCC bandwidth
// estimate, fed by the transport-wide feedback that travels upstream through it.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define RSRTP_TYPE_GCC_BWE (rsrtp_gcc_bwe_get_type())
G_DECLARE_FINAL_TYPE(RsrtpGccBwe, rsrtp_gcc_bwe, RSRTP, GCC_BWE, GstElement)

#define RSRTP_TYPE_GCC_BWE_ESTIMATOR (rsrtp_gcc_bwe_estimator_get_type())
GType rsrtp_gcc_bwe_estimator_get_type(void);

G_END_DECLS
