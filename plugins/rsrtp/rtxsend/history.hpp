// The packets of one media SSRC that can still be retransmitted, keyed by extended sequence
// number and bounded by packet count and by RTP-time span.
#pragma once

#include <cstdint>
#include <map>

#include "rtxsend/buffer_ref.hpp"

namespace rsrtp::rtx {

struct StoredPacket {
  uint32_t rtp_time = 0;
  uint8_t rtx_payload_type = 0;
  BufferRef buffer;
};

class History {
 public:
  void add(uint16_t seqnum, StoredPacket packet);
  // The packet sent with this sequence number, if it is still kept.
  const StoredPacket* find(uint16_t seqnum) const;
  // Drops the oldest packets beyond `max_packets` (0 = no count bound) and those more than
  // `max_time_ms` (0 = no time bound) older than the newest, measured in RTP time with
  // `clock_rate` (0 = unknown, no time bound).
  void trim(uint32_t max_packets, uint32_t max_time_ms, uint32_t clock_rate);
  size_t size() const { return packets_.size(); }
  void clear() { packets_.clear(); }

 private:
  uint64_t extend(uint16_t seqnum) const;

  // Extended sequence numbers start far from zero so that the first packets may be
  // followed by reordered earlier ones without wrapping below zero.
  static constexpr uint64_t kOrigin = uint64_t{1} << 32;
  std::map<uint64_t, StoredPacket> packets_;
  uint64_t highest_ = 0;
  bool started_ = false;
};

}  // namespace rsrtp::rtx
