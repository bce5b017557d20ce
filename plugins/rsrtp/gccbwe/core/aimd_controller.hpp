// The delay-based rate controller: a Hold/Increase/Decrease state machine driven by the
// over-use signal, increasing multiplicatively far from the last congestion point and
// additively near it, and backing off to a fraction of the received rate on over-use.
#pragma once

#include <algorithm>
#include <optional>

#include "types.hpp"

namespace rsrtp::gcc {

class AimdController {
 public:
  enum class State { kHold, kIncrease, kDecrease };

  explicit AimdController(double initial_bps) : rate_(initial_bps) {}

  // One step per feedback report. received_bps: R_hat (absent while unknown); rtt: the
  // latest round-trip estimate; app_limited: the sender used well under the estimate, so
  // the received rate says nothing about the capacity above it; burst_bps: the rate at
  // which the link delivered the pacer's recent bursts (absent without such evidence).
  double update(BandwidthUsage signal, std::optional<double> received_bps, Nanos rtt,
                bool app_limited, std::optional<double> burst_bps, Nanos now);
  void set_rate(double bps, Nanos now);
  // Ends the start-up phase: the first congestion signal of any kind.
  void end_startup() { startup_ = false; }
  bool in_startup() const { return startup_; }
  void clamp_rate(double min_bps, double max_bps) { rate_ = std::clamp(rate_, min_bps, max_bps); }
  double rate() const { return rate_; }
  // When the latest back-off on over-use happened (a cut to the bursts' bound is none).
  std::optional<Nanos> last_decrease() const { return last_decrease_; }
  State state() const { return state_; }

 private:
  void transition(BandwidthUsage signal);
  double increase(std::optional<double> received_bps, Nanos rtt, bool app_limited,
                  std::optional<double> burst_bps, Nanos now);
  void note_congestion_rate(double received_bps);
  bool near_convergence(double received_bps);

  double rate_;
  State state_ = State::kIncrease;
  // Until the link first shows congestion, the multiplicative increase runs faster: the
  // start value is a guess, and the delay signal stops the climb within a round trip or two.
  bool startup_ = true;
  std::optional<Nanos> last_update_;
  std::optional<Nanos> last_decrease_;
  // Average and normalised variance of the received rate at the last back-offs (kbit/s):
  // the link capacity seen so far, used to slow down near it.
  std::optional<double> avg_max_kbps_;
  double var_max_kbps_ = 0.4;
};

}  // namespace rsrtp::gcc
