// What each RTP payload type of a negotiated session carries, read from its session
// description, so that the pacer tells video, its retransmissions and sound apart.
#pragma once

#include <gst/sdp/sdp.h>

#include <array>
#include <cstdint>

namespace publish {

enum class PacketKind : uint8_t { Other, Video, Retransmission, Audio };

using PayloadKinds = std::array<PacketKind, 128>;

// Every payload type an "rtpmap" of the description names: retransmission and repair
// formats (rtx, red, ulpfec, flexfec) are Retransmission, any other format of an audio
// section is Audio and of a video section Video. Unnamed payload types are Other.
PayloadKinds payload_kinds(const GstSDPMessage* sdp);

}  // namespace publish
