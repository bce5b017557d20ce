// The loss-based controller: lowers its estimate in proportion to the loss fraction above
// 10 %, holds it between 2 % and 10 %, and raises it by 5 % below 2 %.
#pragma once

#include <cstdint>
#include <optional>

#include "types.hpp"

namespace rsrtp::gcc {

class LossController {
 public:
  explicit LossController(double initial_bps) : rate_(initial_bps) {}

  // Counts the packets of one report. Every evaluation interval (at least 20 packets and
  // 500 ms) the loss fraction of the interval updates the estimate. The increase never lifts
  // it above delay_based_bps: loss says nothing about queueing, so it only ever lowers.
  // Until the first interval with 2 % loss or more, and again 3 s after the last one, it
  // simply follows the delay-based value, so that its 5 % steps do not hold back the
  // start-up or a recovery.
  void on_report(std::uint32_t received, std::uint32_t lost, double delay_based_bps, Nanos now);
  void set_rate(double bps) { rate_ = bps; }
  double rate() const { return rate_; }
  std::optional<double> last_loss_fraction() const { return last_fraction_; }

 private:
  double rate_;
  std::uint32_t received_ = 0;
  std::uint32_t lost_ = 0;
  std::optional<Nanos> interval_start_;
  std::optional<double> last_fraction_;
  bool seen_loss_ = false;
  Nanos last_loss_ = 0;
};

}  // namespace rsrtp::gcc
