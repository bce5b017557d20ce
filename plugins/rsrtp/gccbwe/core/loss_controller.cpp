// Loss-based rate control.
#include "loss_controller.hpp"

#include <algorithm>

namespace rsrtp::gcc {
namespace {

constexpr std::uint32_t kMinPackets = 20;
constexpr Nanos kMinInterval = 500 * kMillisecond;
constexpr double kHighLoss = 0.10;
constexpr double kLowLoss = 0.02;
constexpr double kIncrease = 1.05;
constexpr Nanos kLossMemory = 3 * kSecond;

}  // namespace

void LossController::on_report(std::uint32_t received, std::uint32_t lost, double delay_based_bps,
                               Nanos now) {
  if (!interval_start_) interval_start_ = now;
  received_ += received;
  lost_ += lost;
  const std::uint32_t total = received_ + lost_;
  if (total < kMinPackets || now - *interval_start_ < kMinInterval) return;

  const double fraction = static_cast<double>(lost_) / total;
  last_fraction_ = fraction;
  // The estimate in force is the smaller of the two; loss acts on that one, never on a value
  // the delay-based side has long left behind.
  rate_ = std::min(rate_, delay_based_bps);
  if (fraction > kHighLoss) {
    rate_ *= 1.0 - 0.5 * fraction;
  } else if (fraction < kLowLoss) {
    rate_ = seen_loss_ ? std::min(rate_ * kIncrease, delay_based_bps) : delay_based_bps;
  }
  if (fraction >= kLowLoss) {
    seen_loss_ = true;
    last_loss_ = now;
  } else if (seen_loss_ && now - last_loss_ >= kLossMemory) {
    // Loss long gone (a cut link restored, a queue that overflowed once): the 5 % steps
    // would hold a recovering estimate back for tens of seconds; follow the delay-based
    // side again until loss comes back.
    seen_loss_ = false;
  }
  received_ = 0;
  lost_ = 0;
  interval_start_ = now;
}

}  // namespace rsrtp::gcc
