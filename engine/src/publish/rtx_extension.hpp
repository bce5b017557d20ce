// The publisher's first start-up step: the retransmission sender that webrtcbin makes for
// "do-nack" must carry the pending-work extension the RTX guard and peerState rely on.
#pragma once

#include <expected>
#include <string>

namespace publish {

// Makes a probe "rtprtxsend" and requires the properties "max-pending-bytes",
// "pending-bytes", "peak-pending-bytes", "pending-queue-overflowed" and the signal
// "pending-queue-overflow" on its class.
std::expected<void, std::string> check_rtx_extension();

}  // namespace publish
