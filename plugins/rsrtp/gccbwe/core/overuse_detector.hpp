// Compares the filtered delay gradient with a threshold that adapts to it, so that the
// delay-based controller neither starves beside loss-based flows nor ignores a growing queue.
#pragma once

#include <optional>

#include "types.hpp"

namespace rsrtp::gcc {

class OveruseDetector {
 public:
  // gradient: filter output; group_gap_ms: arrival spacing of the latest group; deltas: how
  // many deltas the filter has seen; now: arrival of the latest group (any monotonic clock);
  // grew: the group shows the queue growing at the source's pace (it is not part of a train
  // the pacer sent at its own rate, and it arrived later than its send spacing predicts).
  BandwidthUsage detect(double gradient, double group_gap_ms, int deltas, Nanos now,
                        bool grew = true);
  BandwidthUsage state() const { return state_; }
  double threshold() const { return threshold_; }
  void reset();

 private:
  void adapt_threshold(double gradient, Nanos now);

  double threshold_ = 12.5;
  double previous_gradient_ = 0;
  double time_over_ms_ = -1;
  double other_over_ms_ = 0;  // over the threshold on groups that do not show growth
  int overuse_count_ = 0;
  std::optional<Nanos> last_adapt_;
  BandwidthUsage state_ = BandwidthUsage::kNormal;
};

}  // namespace rsrtp::gcc
