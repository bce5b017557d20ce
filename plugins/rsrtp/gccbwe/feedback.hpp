// Reads the "RTPTWCCPackets" event that rtpsession sends upstream with transport-wide
// congestion-control feedback into plain packet reports for the estimator.
#pragma once

#include <gst/gst.h>

#include <vector>

#include "core/types.hpp"

namespace rsrtp {

inline constexpr const char* kTwccEventName = "RTPTWCCPackets";

// The packets of the event's "packets" array (structures with "seqnum", "local-ts",
// "remote-ts", "size", "lost"); entries lacking a field or with a wrong type are skipped.
// Empty if the structure has no such array.
std::vector<gcc::PacketReport> read_twcc_packets(const GstStructure* structure);

}  // namespace rsrtp
