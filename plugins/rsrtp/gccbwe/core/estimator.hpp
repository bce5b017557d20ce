// The GCC bandwidth estimator: delay-based (grouping, filter, over-use detector, AIMD) and
// loss-based controllers fed by transport-wide feedback; the estimate is the smaller of the
// two, bounded by min/max. Plain C++: the caller passes the current time, so tests drive it
// with a simulated clock.
//
// Capacity discovery. The received-rate cap (1.5 x R + 10 kbit/s) stops the estimate from
// running away from what is delivered, but it also keeps a sender that sends little (a peer
// moved down to a low tier) from ever learning that the link has room again. Instead of
// probing with padding or duplicate packets (extra bytes on links that are already the
// bottleneck, and packets the SRTP layer and the receiver would have to tolerate), the
// estimate keeps growing while the sender is application-limited and the link shows no
// congestion: at 5 %/s, never above 4 x the received rate and only after 2 s without a
// back-off. That alone is slow (from 0.85 to 1.75 Mbit/s it takes about 15 s), so the
// media's own bursts serve as evidence too: a keyframe leaves the pacer at 2.5 x the
// estimate, and the rate at which the link delivered it is a rate the link can carry (see
// burst_capacity.hpp). The estimate rises straight to 0.85 x that rate (the share a back-off
// would leave of it), within the same 4 x received ceiling, each keyframe measuring at the
// new pacing rate, and the 5 %/s growth goes on from there up to 1.08 x that rate: a train
// compressed by the link arrives at the link's rate, and an estimate just above it is what a
// delay-based controller reaches before it sees its own queue, enough to try a rate just
// under the link. The same bound brings down an estimate the link no longer carries (one
// kept from a wider link while the sender sends little). The application then checks the
// figure with real traffic (a time-boxed trial of the higher rate); if the link cannot carry
// it, the next report shows over-use and the estimate falls to 0.85 x what was received.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "aimd_controller.hpp"
#include "arrival_groups.hpp"
#include "burst_capacity.hpp"
#include "delay_filter.hpp"
#include "loss_controller.hpp"
#include "overuse_detector.hpp"
#include "rate_window.hpp"
#include "types.hpp"

namespace rsrtp::gcc {

struct EstimatorConfig {
  std::uint32_t initial_bps = 2048000;
  std::uint32_t min_bps = 1000;
  std::uint32_t max_bps = 8192000;
  DelayEstimator kind = DelayEstimator::kLinearRegression;
};

class Estimator {
 public:
  explicit Estimator(const EstimatorConfig& config);

  // Processes one feedback report (packets in any order); now is the local clock of the
  // report's arrival, the clock of the reports' local-ts. Returns true if the estimate changed.
  bool on_feedback(std::span<const PacketReport> packets, Nanos now);

  // Takes a value from the application as the new estimate of both controllers, clamped.
  void set_estimate(std::uint32_t bps, Nanos now);
  void set_bounds(std::uint32_t min_bps, std::uint32_t max_bps);
  // Switches the delay filter; the filter starts afresh, the estimate is kept.
  void set_kind(DelayEstimator kind);

  std::uint32_t estimate() const { return estimate_; }
  std::uint32_t min_bps() const { return min_bps_; }
  std::uint32_t max_bps() const { return max_bps_; }
  DelayEstimator kind() const { return kind_; }
  double delay_based() const { return aimd_.rate(); }
  double loss_based() const { return loss_.rate(); }
  BandwidthUsage usage() const { return detector_.state(); }
  std::optional<double> received_rate() const { return received_.rate(); }
  Nanos rtt() const { return rtt_; }
  std::optional<double> loss_fraction() const { return loss_.last_loss_fraction(); }

 private:
  void feed_delay(const PacketReport& packet, bool paced);
  std::uint32_t clamp(double bps) const;
  bool app_limited(Nanos now) const;
  void restart_measurements();

  std::uint32_t min_bps_;
  std::uint32_t max_bps_;
  DelayEstimator kind_;
  std::uint32_t estimate_;

  ArrivalGrouper grouper_;
  std::unique_ptr<DelayFilter> filter_;
  OveruseDetector detector_;
  AimdController aimd_;
  LossController loss_;
  RateWindow received_;  // by the peer's arrival time
  RateWindow sent_;      // by our send time, for the application-limited test
  BurstCapacity bursts_;
  std::optional<Nanos> newest_send_;
  std::uint32_t newest_size_ = 0;
  std::optional<Nanos> last_backoff_;
  Nanos rtt_ = 100 * kMillisecond;
};

}  // namespace rsrtp::gcc
