// The "rsrtp" plug-in: registers the pacer/bandwidth estimator and the retransmission sender.
#include "elements.hpp"

#ifndef PACKAGE
#define PACKAGE "zeltrane"
#endif

namespace {

gboolean plugin_init(GstPlugin* plugin) {
  return rsrtp::register_rtpgccbwe(plugin) && rsrtp::register_rtprtxsend(plugin);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, rsrtp,
                  "Congestion-controlled pacing and retransmission for RTP", plugin_init, "0.1",
                  "LGPL", "zeltrane", "zeltrane")
