// Over-use detection with the adaptive threshold of the delay-based controller.
#include "overuse_detector.hpp"

#include <algorithm>
#include <cmath>

namespace rsrtp::gcc {
namespace {

// Over-use must last 150 ms of arrival time before it counts. A keyframe leaves the pacer at
// 2.5 x the estimate, faster than a link near the stream's rate drains it: the queue it
// builds and the trendline's lag keep the gradient above the threshold for up to about
// 150 ms, and a back-off to 0.85 x the received rate for that would put a fixed-rate source
// below its own rate. A standing queue keeps the gradient up (and rising): it still counts
// within 0.5 s of the queue starting to grow. Measured on arrival time, the span the queue
// really stayed up, not on the send time of a burst that left in a few milliseconds.
constexpr double kOveruseTimeMs = 150;
// Only groups that show the queue growing at the source's pace count towards that time. The
// pacer sends a keyframe at 2.5 x the estimate, faster than a link near the stream's rate
// drains it: the queue such a train builds is the pacer's own doing, and the trendline's lag
// keeps the gradient above the threshold (and rising) while the frames after the train drain
// it. With a third of the link to spare a keyframe's train arrives over more than 150 ms and
// would read as over-use at every keyframe, each back-off putting the estimate under the
// stream's rate. Congestion is a queue that still grows once the train is over: frames sent
// at the source's pace then arrive later than their spacing. Over-threshold time on the other
// groups counts only past this (a pacer backlog that never clears).
constexpr double kOtherOveruseTimeMs = 500;
// The threshold rises slowly towards gradients above it and falls fast towards those below.
// The draft's pair (K_u 0.01, K_d 0.00018) does the opposite, to hold its own against
// loss-based flows; measured on a link of our own, it lets the threshold climb along with
// a slowly growing queue, so that an additive increase past the capacity goes unnoticed until
// the queue overflows. Our streams share their links with little else: low delay wins.
constexpr double kThresholdUp = 0.004;
constexpr double kThresholdDown = 0.02;
constexpr double kMaxAdaptStepMs = 100;
// Gradients this far above the threshold do not move it: a keyframe's bump is not the
// noise level, and a threshold lifted by it would let the next standing queue go unseen.
constexpr double kSpikeMs = 15;
constexpr double kMinThreshold = 6;
constexpr double kMaxThreshold = 600;

}  // namespace

BandwidthUsage OveruseDetector::detect(double gradient, double group_gap_ms, int deltas, Nanos now,
                                       bool grew) {
  if (deltas < 2) {
    state_ = BandwidthUsage::kNormal;
    return state_;
  }
  if (gradient > threshold_ && !grew) {
    other_over_ms_ += group_gap_ms;
    if (other_over_ms_ > kOtherOveruseTimeMs && gradient >= previous_gradient_) {
      time_over_ms_ = -1;
      overuse_count_ = 0;
      other_over_ms_ = 0;
      state_ = BandwidthUsage::kOverusing;
    }
  } else if (gradient > threshold_) {
    time_over_ms_ = time_over_ms_ < 0 ? group_gap_ms / 2 : time_over_ms_ + group_gap_ms;
    ++overuse_count_;
    // Over-use needs the gradient above the threshold for a while and not already falling,
    // so that a single delayed group does not trigger a back-off.
    if (time_over_ms_ > kOveruseTimeMs && overuse_count_ > 1 && gradient >= previous_gradient_) {
      time_over_ms_ = 0;
      overuse_count_ = 0;
      state_ = BandwidthUsage::kOverusing;
    }
  } else if (gradient < -threshold_) {
    time_over_ms_ = -1;
    overuse_count_ = 0;
    other_over_ms_ = 0;
    state_ = BandwidthUsage::kUnderusing;
  } else {
    time_over_ms_ = -1;
    overuse_count_ = 0;
    other_over_ms_ = 0;
    state_ = BandwidthUsage::kNormal;
  }
  previous_gradient_ = gradient;
  adapt_threshold(gradient, now);
  return state_;
}

void OveruseDetector::adapt_threshold(double gradient, Nanos now) {
  if (!last_adapt_) last_adapt_ = now;
  const double magnitude = std::fabs(gradient);
  if (magnitude > threshold_ + kSpikeMs) {
    last_adapt_ = now;
    return;
  }
  const double k = magnitude < threshold_ ? kThresholdDown : kThresholdUp;
  const double dt_ms =
      std::min(static_cast<double>(now - *last_adapt_) / kMillisecond, kMaxAdaptStepMs);
  threshold_ += k * (magnitude - threshold_) * dt_ms;
  threshold_ = std::clamp(threshold_, kMinThreshold, kMaxThreshold);
  last_adapt_ = now;
}

void OveruseDetector::reset() {
  *this = OveruseDetector{};
}

}  // namespace rsrtp::gcc
