// Arrival rate of the pacer's trains of packets.
#include "burst_capacity.hpp"

#include <algorithm>

namespace rsrtp::gcc {
namespace {

// A packet belongs to the train when it left the pacer no later than twice its own time at
// the pacing rate after the one before (plus timer slack): it waited for the budget, not
// for the source.
constexpr Nanos kSendSlack = 500'000;
// A train must be long enough that the 250 us resolution of the peer's clock and a packet
// of jitter do not make its rate: 8 packets and 5 ms of arrival.
constexpr int kMinPackets = 8;
constexpr Nanos kMinArrivalSpan = 5 * kMillisecond;
constexpr Nanos kMaxAge = 3 * kSecond;
constexpr std::size_t kKept = 2;

}  // namespace

void BurstCapacity::add(Nanos send, Nanos arrival, std::uint32_t size, std::uint64_t pacing_bps) {
  if (current_) {
    const double packet_time =
        pacing_bps > 0 ? static_cast<double>(size) * 8e9 / static_cast<double>(pacing_bps) : 0;
    const bool paced_after =
        send - current_->last_send <= static_cast<Nanos>(2 * packet_time) + kSendSlack;
    if (paced_after && arrival >= current_->last_arrival) {
      current_->last_send = send;
      current_->last_arrival = arrival;
      current_->bytes += size;
      ++current_->packets;
      return;
    }
    finish();
  }
  current_ = Train{send, arrival, arrival, 0, 1};
}

void BurstCapacity::finish() {
  const Train& train = *current_;
  const Nanos span = train.last_arrival - train.first_arrival;
  if (train.packets >= kMinPackets && span >= kMinArrivalSpan) {
    trains_.push_back({train.last_send, static_cast<double>(train.bytes) * 8e9 / span});
    if (trains_.size() > kKept) trains_.pop_front();
  }
  current_.reset();
}

std::optional<double> BurstCapacity::rate(Nanos now) const {
  if (trains_.size() < kKept || now - trains_.front().at > kMaxAge) return std::nullopt;
  return std::min(trains_[0].bps, trains_[1].bps);
}

void BurstCapacity::reset() {
  current_.reset();
  trains_.clear();
}

}  // namespace rsrtp::gcc
