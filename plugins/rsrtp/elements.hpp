// Registration entry points of the elements of the "rsrtp" plug-in.
#pragma once

#include <gst/gst.h>

namespace rsrtp {

gboolean register_rtpgccbwe(GstPlugin* plugin);
gboolean register_rtprtxsend(GstPlugin* plugin);

}  // namespace rsrtp
