// Burst grouping of reported packets (inter-group delay variation input of the delay filter).
#include "arrival_groups.hpp"

namespace rsrtp::gcc {
namespace {

constexpr Nanos kBurstTime = 5 * kMillisecond;
// Arrival gaps this long mean the flow stalled or the peer's clock jumped: start over.
constexpr Nanos kArrivalResetGap = 3 * kSecond;

double to_ms(Nanos value) {
  return static_cast<double>(value) / kMillisecond;
}

}  // namespace

bool ArrivalGrouper::belongs_to_current(Nanos send, Nanos arrival) const {
  if (send - current_->first_send <= kBurstTime) return true;
  const Nanos arrival_gap = arrival - current_->last_arrival;
  const Nanos variation = arrival_gap - (send - current_->last_send);
  return arrival_gap < kBurstTime && variation < 0;
}

std::optional<GroupDelta> ArrivalGrouper::add(Nanos send, Nanos arrival, std::uint32_t size,
                                              bool paced) {
  if (!current_) {
    current_ = Group{send, send, arrival, arrival, size, paced};
    return std::nullopt;
  }
  // Reordered or duplicated reports add nothing to the gradient.
  if (send < current_->last_send) return std::nullopt;
  if (arrival < current_->last_arrival - kArrivalResetGap ||
      arrival > current_->last_arrival + kArrivalResetGap) {
    reset();
    current_ = Group{send, send, arrival, arrival, size, paced};
    return std::nullopt;
  }
  if (belongs_to_current(send, arrival)) {
    current_->last_send = send;
    if (arrival > current_->last_arrival) current_->last_arrival = arrival;
    current_->bytes += size;
    return std::nullopt;
  }
  std::optional<GroupDelta> delta;
  if (previous_) {
    delta = GroupDelta{to_ms(current_->last_send - previous_->last_send),
                       to_ms(current_->last_arrival - previous_->last_arrival),
                       current_->last_arrival, current_->paced};
  }
  previous_ = current_;
  current_ = Group{send, send, arrival, arrival, size, paced};
  return delta;
}

void ArrivalGrouper::reset() {
  current_.reset();
  previous_.reset();
}

}  // namespace rsrtp::gcc
