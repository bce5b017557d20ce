// Arrival rate of the pacer's trains of packets.
#include "burst_capacity.hpp"

#include <algorithm>

#include "pacing_budget.hpp"

namespace rsrtp::gcc {
namespace {

// A train must be long enough that the 250 us resolution of the peer's clock and a packet
// of jitter do not make its rate: 8 packets and 5 ms of arrival.
constexpr int kMinPackets = 8;
constexpr Nanos kMinArrivalSpan = 5 * kMillisecond;
constexpr Nanos kMaxAge = 3 * kSecond;
constexpr std::size_t kKept = 2;

}  // namespace

void BurstCapacity::add(Nanos send, Nanos arrival, std::uint32_t size, std::uint64_t pacing_bps) {
  if (current_) {
    // A packet belongs to the train when it waited for the budget, not for the source.
    if (paced_behind(send - current_->last_send, std::max(size, current_->last_size), pacing_bps) &&
        arrival >= current_->last_arrival) {
      current_->last_send = send;
      current_->last_size = size;
      current_->last_arrival = arrival;
      current_->bytes += size;
      ++current_->packets;
      return;
    }
    finish();
  }
  current_ = Train{send, size, arrival, arrival, 0, 1};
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
