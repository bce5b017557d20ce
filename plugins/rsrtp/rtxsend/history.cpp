// Retransmission history of one media SSRC.
#include "rtxsend/history.hpp"

namespace rsrtp::rtx {

uint64_t History::extend(uint16_t seqnum) const {
  // The nearest extended number to the highest one seen: a 16-bit distance read as signed.
  const auto delta = static_cast<int16_t>(static_cast<uint16_t>(seqnum - uint16_t(highest_)));
  return highest_ + static_cast<int64_t>(delta);
}

void History::add(uint16_t seqnum, StoredPacket packet) {
  uint64_t key = kOrigin + seqnum;
  if (started_) key = extend(seqnum);
  if (!started_ || key > highest_) highest_ = key;
  started_ = true;
  packets_.insert_or_assign(key, std::move(packet));
}

const StoredPacket* History::find(uint16_t seqnum) const {
  if (!started_) return nullptr;
  auto found = packets_.find(extend(seqnum));
  return found == packets_.end() ? nullptr : &found->second;
}

void History::trim(uint32_t max_packets, uint32_t max_time_ms, uint32_t clock_rate) {
  if (max_packets > 0) {
    while (packets_.size() > max_packets) packets_.erase(packets_.begin());
  }
  if (max_time_ms == 0 || clock_rate == 0) return;
  const uint32_t newest = packets_.empty() ? 0 : packets_.rbegin()->second.rtp_time;
  while (packets_.size() > 1) {
    // RTP time wraps at 32 bits; the distance back from the newest packet is unsigned.
    const uint64_t span = static_cast<uint32_t>(newest - packets_.begin()->second.rtp_time);
    if (span * 1000 <= uint64_t{max_time_ms} * clock_rate) break;
    packets_.erase(packets_.begin());
  }
}

}  // namespace rsrtp::rtx
