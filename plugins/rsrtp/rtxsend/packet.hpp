// Builds the RFC 4588 retransmission packet of one original RTP packet.
#pragma once

#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <cstdint>
#include <vector>

#include "rtxsend/buffer_ref.hpp"

namespace rsrtp::rtx {

struct RtxHeader {
  uint8_t payload_type = 0;
  uint32_t ssrc = 0;
  uint16_t seqnum = 0;
};

// The retransmission of `original`: the original header (marker, timestamp, CSRCs,
// header extension) with the retransmission stream's payload type, SSRC and sequence
// number, and a payload made of the original sequence number (2 bytes, network order)
// followed by the original payload without padding. Each of `extensions` then writes its
// element into the header extension. Empty when `original` is not a valid RTP packet.
BufferRef make_retransmission(GstBuffer* original, const RtxHeader& header,
                              const std::vector<GstRTPHeaderExtension*>& extensions);

}  // namespace rsrtp::rtx
