// Combination of the delay- and loss-based controllers into one bounded estimate.
#include "estimator.hpp"

#include <algorithm>
#include <cmath>

#include "pacing_budget.hpp"

namespace rsrtp::gcc {
namespace {

// The received rate is the base of every back-off (0.85 x it): it must span a keyframe
// interval, or it reads a keyframe's second as the stream's rate in one report and a
// keyframe-less stretch in the next, and a fixed-rate source lands below its own rate.
constexpr Nanos kRateWindow = 1500 * kMillisecond;
constexpr Nanos kCalmBeforeDiscovery = 2 * kSecond;
// Sending under two thirds of the estimate: the encoder, not the link, sets the pace.
constexpr double kAppLimitedShare = 0.66;
constexpr Nanos kClockRestart = 10 * kSecond;

}  // namespace

Estimator::Estimator(const EstimatorConfig& config)
    : min_bps_(config.min_bps),
      max_bps_(std::max(config.min_bps, config.max_bps)),
      kind_(config.kind),
      estimate_(std::clamp(config.initial_bps, min_bps_, max_bps_)),
      filter_(make_delay_filter(config.kind)),
      aimd_(estimate_),
      loss_(estimate_),
      received_(kRateWindow),
      sent_(kRateWindow) {}

std::uint32_t Estimator::clamp(double bps) const {
  const double bounded =
      std::clamp(bps, static_cast<double>(min_bps_), static_cast<double>(max_bps_));
  return static_cast<std::uint32_t>(std::llround(bounded));
}

void Estimator::feed_delay(const PacketReport& packet, bool paced) {
  const auto delta = grouper_.add(packet.local_ts, *packet.remote_ts, packet.size, paced);
  if (!delta) return;
  const double gradient = filter_->update(*delta);
  const bool grew = !delta->paced && delta->arrival_delta_ms > delta->send_delta_ms;
  detector_.detect(gradient, delta->arrival_delta_ms, filter_->deltas(), delta->arrival, grew);
}

void Estimator::restart_measurements() {
  grouper_.reset();
  filter_ = make_delay_filter(kind_);
  detector_.reset();
  received_.reset();
  sent_.reset();
  bursts_.reset();
  newest_send_.reset();
  newest_size_ = 0;
}

bool Estimator::app_limited(Nanos now) const {
  if (last_backoff_ && now - *last_backoff_ < kCalmBeforeDiscovery) return false;
  const auto sent = sent_.rate();
  return sent && *sent < kAppLimitedShare * estimate_;
}

bool Estimator::on_feedback(std::span<const PacketReport> packets, Nanos now) {
  std::uint32_t received = 0;
  std::uint32_t lost = 0;
  // Over-use seen anywhere in the report counts, even if a later group looks normal again.
  bool overused = false;
  for (const auto& packet : packets) {
    if (packet.lost || !packet.remote_ts) {
      ++lost;
      continue;
    }
    ++received;
    // Send times far behind the newest ones mean the sender's clock started over (a new
    // stream on another time base): what was measured on the old one means nothing now.
    if (newest_send_ && packet.local_ts + kClockRestart < *newest_send_) restart_measurements();
    // Only packets newer than any seen before feed the filters; a late copy of an old report
    // (a packet first reported lost) counts for loss accounting only. Packets stamped at the
    // same instant as the newest one are new: a burst leaves the pacer together.
    if (newest_send_ && packet.local_ts < *newest_send_) continue;
    const bool paced =
        newest_send_ && paced_behind(packet.local_ts - *newest_send_,
                                     std::max(packet.size, newest_size_), pacing_rate(estimate_));
    newest_send_ = packet.local_ts;
    newest_size_ = packet.size;
    received_.add(*packet.remote_ts, packet.size);
    sent_.add(packet.local_ts, packet.size);
    bursts_.add(packet.local_ts, *packet.remote_ts, packet.size, pacing_rate(estimate_));
    feed_delay(packet, paced);
    if (detector_.state() == BandwidthUsage::kOverusing) overused = true;
    // Report arrival minus send time: the round trip plus the feedback interval. Reports
    // whose times are on another base than now are left out.
    const Nanos round_trip = now - packet.local_ts;
    if (round_trip > 0 && round_trip <= 2 * kSecond) rtt_ = std::max(round_trip, kMillisecond);
  }
  if (received + lost == 0) return false;

  const auto signal = overused ? BandwidthUsage::kOverusing : detector_.state();
  aimd_.update(signal, received_.rate(), rtt_, app_limited(now), bursts_.rate(now), now);
  if (aimd_.last_decrease() == now) {
    last_backoff_ = now;
    bursts_.reset();  // what they showed before the congestion is not evidence after it
  }
  // Keep the delay-based side inside the bounds so that it resumes from a reachable value.
  aimd_.clamp_rate(static_cast<double>(min_bps_), static_cast<double>(max_bps_));
  loss_.on_report(received, lost, aimd_.rate(), now);
  if (loss_.last_loss_fraction() && *loss_.last_loss_fraction() >= 0.02) aimd_.end_startup();

  const std::uint32_t next = clamp(std::min(aimd_.rate(), loss_.rate()));
  const bool changed = next != estimate_;
  estimate_ = next;
  return changed;
}

void Estimator::set_estimate(std::uint32_t bps, Nanos now) {
  estimate_ = std::clamp(bps, min_bps_, max_bps_);
  aimd_.set_rate(estimate_, now);
  loss_.set_rate(estimate_);
}

void Estimator::set_bounds(std::uint32_t min_bps, std::uint32_t max_bps) {
  min_bps_ = min_bps;
  max_bps_ = std::max(min_bps, max_bps);
  estimate_ = std::clamp(estimate_, min_bps_, max_bps_);
}

void Estimator::set_kind(DelayEstimator kind) {
  if (kind == kind_) return;
  kind_ = kind;
  filter_ = make_delay_filter(kind);
  grouper_.reset();
  detector_.reset();
}

}  // namespace rsrtp::gcc
