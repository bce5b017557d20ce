// The "peerStats" detail of peerState, read out of webrtcbin's get-stats reply.
#pragma once

#include <gst/gst.h>

#include <nlohmann/json.hpp>

namespace publish {

nlohmann::json peer_stats(const GstStructure* stats);

}  // namespace publish
