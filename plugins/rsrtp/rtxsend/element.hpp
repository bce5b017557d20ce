// The retransmission sender element "rtprtxsend" of the rsrtp plug-in (RFC 4588, SSRC
// multiplexing), with accounting of the retransmissions waiting to be sent.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define RSRTP_TYPE_RTX_SEND (rsrtp_rtx_send_get_type())
G_DECLARE_FINAL_TYPE(RsrtpRtxSend, rsrtp_rtx_send, RSRTP, RTX_SEND, GstElement)

G_END_DECLS
