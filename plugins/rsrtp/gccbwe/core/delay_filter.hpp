// The two smoothers of the inter-group delay variation: a Kalman filter and a trendline
// (least-squares slope). Both yield a gradient scaled to the over-use detector's threshold.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include "arrival_groups.hpp"
#include "types.hpp"

namespace rsrtp::gcc {

class DelayFilter {
 public:
  virtual ~DelayFilter() = default;
  // Takes one group delta; returns the filtered gradient in the detector's unit (ms over the
  // effective window), the quantity compared with the adaptive threshold.
  virtual double update(const GroupDelta& delta) = 0;
  // Number of deltas seen, capped; the detector waits for a few before judging.
  virtual int deltas() const = 0;
};

// Scalar Kalman filter of the queueing-delay gradient m(i) with the measurement noise
// variance estimated from the residuals and outliers clipped at three deviations.
class KalmanDelayFilter final : public DelayFilter {
 public:
  double update(const GroupDelta& delta) override;
  int deltas() const override { return deltas_; }

 private:
  double estimate_ms_ = 0;  // m(i)
  double error_cov_ = 0.1;  // P(i)
  double noise_var_ = 50;   // var_v_hat(i), starts high: early samples are trusted little
  std::deque<double> arrival_gaps_ms_;
  Nanos last_arrival_ = -1;
  int deltas_ = 0;
};

// Accumulated delay, exponentially smoothed, regressed over the last 20 groups against their
// arrival time; the slope says how fast the bottleneck queue grows.
class TrendlineDelayFilter final : public DelayFilter {
 public:
  double update(const GroupDelta& delta) override;
  int deltas() const override { return deltas_; }

 private:
  double accumulated_ms_ = 0;
  double smoothed_ms_ = 0;
  Nanos first_arrival_ = -1;
  std::deque<std::pair<double, double>> window_;  // (arrival ms since first, smoothed delay ms)
  double slope_ = 0;
  int deltas_ = 0;
};

std::unique_ptr<DelayFilter> make_delay_filter(DelayEstimator kind);

}  // namespace rsrtp::gcc
