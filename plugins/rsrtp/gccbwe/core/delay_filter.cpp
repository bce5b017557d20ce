// Kalman and trendline smoothing of the inter-group delay variation.
#include "delay_filter.hpp"

#include <algorithm>
#include <cmath>

namespace rsrtp::gcc {
namespace {

// The gradient is multiplied by the number of deltas it rests on (at most 60) so that it
// reads as the delay built up over the window, the scale of the 6..600 ms threshold.
constexpr int kMaxDeltaWeight = 60;
constexpr int kDeltaCountCap = 1000;

// Kalman: state noise q and the chi of the noise-variance smoothing.
constexpr double kProcessNoise = 1e-3;
constexpr double kChi = 0.01;
constexpr std::size_t kRateHistory = 60;

// Trendline: window length, smoothing of the accumulated delay and output gain.
constexpr std::size_t kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;

double weight(int deltas) {
  return std::min(deltas, kMaxDeltaWeight);
}

}  // namespace

double KalmanDelayFilter::update(const GroupDelta& delta) {
  deltas_ = std::min(deltas_ + 1, kDeltaCountCap);
  const double gradient = delta.arrival_delta_ms - delta.send_delta_ms;

  // f_max: the highest group rate among the recent groups, in groups per millisecond.
  if (last_arrival_ >= 0) {
    const double gap = static_cast<double>(delta.arrival - last_arrival_) / kMillisecond;
    arrival_gaps_ms_.push_back(std::max(gap, 1.0));
    if (arrival_gaps_ms_.size() > kRateHistory) arrival_gaps_ms_.pop_front();
  }
  last_arrival_ = delta.arrival;
  const double min_gap = arrival_gaps_ms_.empty()
                             ? 33.0
                             : *std::min_element(arrival_gaps_ms_.begin(), arrival_gaps_ms_.end());
  const double f_max = 1.0 / min_gap;
  const double alpha = std::pow(1.0 - kChi, 30.0 / (1000.0 * f_max));

  double residual = gradient - estimate_ms_;
  const double bound = 3.0 * std::sqrt(noise_var_);
  residual = std::clamp(residual, -bound, bound);
  noise_var_ = std::max(alpha * noise_var_ + (1.0 - alpha) * residual * residual, 1.0);

  const double gain = (error_cov_ + kProcessNoise) / (noise_var_ + error_cov_ + kProcessNoise);
  estimate_ms_ += gain * residual;
  error_cov_ = (1.0 - gain) * (error_cov_ + kProcessNoise);
  return estimate_ms_ * weight(deltas_);
}

double TrendlineDelayFilter::update(const GroupDelta& delta) {
  deltas_ = std::min(deltas_ + 1, kDeltaCountCap);
  if (first_arrival_ < 0) first_arrival_ = delta.arrival;
  accumulated_ms_ += delta.arrival_delta_ms - delta.send_delta_ms;
  smoothed_ms_ = kSmoothing * smoothed_ms_ + (1.0 - kSmoothing) * accumulated_ms_;
  const double x = static_cast<double>(delta.arrival - first_arrival_) / kMillisecond;
  window_.emplace_back(x, smoothed_ms_);
  if (window_.size() > kTrendWindow) window_.pop_front();

  if (window_.size() == kTrendWindow) {
    double mean_x = 0;
    double mean_y = 0;
    for (const auto& [px, py] : window_) {
      mean_x += px;
      mean_y += py;
    }
    mean_x /= static_cast<double>(window_.size());
    mean_y /= static_cast<double>(window_.size());
    double numerator = 0;
    double denominator = 0;
    for (const auto& [px, py] : window_) {
      numerator += (px - mean_x) * (py - mean_y);
      denominator += (px - mean_x) * (px - mean_x);
    }
    if (denominator > 0) slope_ = numerator / denominator;
  }
  return slope_ * weight(deltas_) * kTrendGain;
}

std::unique_ptr<DelayFilter> make_delay_filter(DelayEstimator kind) {
  if (kind == DelayEstimator::kKalman) return std::make_unique<KalmanDelayFilter>();
  return std::make_unique<TrendlineDelayFilter>();
}

}  // namespace rsrtp::gcc
