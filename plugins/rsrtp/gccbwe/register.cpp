// Registers the "rtpgccbwe" element of the plug-in.
#include "elements.hpp"
#include "gccbwe/element.hpp"

gboolean rsrtp::register_rtpgccbwe(GstPlugin* plugin) {
  return gst_element_register(plugin, "rtpgccbwe", GST_RANK_NONE, RSRTP_TYPE_GCC_BWE);
}
