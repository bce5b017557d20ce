// AIMD rate control of the delay-based estimate, with capacity discovery while the sender is
// application-limited.
#include "aimd_controller.hpp"

#include <algorithm>
#include <cmath>

namespace rsrtp::gcc {
namespace {

constexpr double kBeta = 0.85;                // back-off: this fraction of the received rate
constexpr double kEtaPerSecond = 1.08;        // multiplicative increase far from convergence
constexpr double kStartupEtaPerSecond = 1.5;  // until the link first shows congestion
constexpr double kPacketBits = 1200 * 8;      // typical video packet
constexpr double kFrameRate = 30;
constexpr Nanos kBaseResponseTime = 100 * kMillisecond;
constexpr double kMinIncreaseBps = 1000;
// The estimate may not run away from what is actually delivered ...
constexpr double kReceivedCapFactor = 1.5;
constexpr double kReceivedCapSlackBps = 10000;
// ... except while the sender is application-limited: then the increase goes on, gently,
// without evidence, and the first congested report after more traffic corrects it. See
// estimator.hpp for why discovery works this way rather than by probing.
constexpr double kDiscoveryPerSecond = 1.05;
constexpr double kDiscoveryCapFactor = 4.0;  // blind growth stops at 4x what gets through
// Evidence from the pacer's bursts lifts the estimate to this share of the rate the link
// delivered them at, within the same ceiling ...
constexpr double kBurstShare = 0.85;
// ... and bounds it: the discovery goes on past that share, but no estimate stands above this
// multiple of the bursts' rate. A train leaves the pacer at 2.5 x the estimate, so it arrives
// at the pacing rate when the link has room for it (and the bound is far above the estimate)
// or at the link's own rate when it has not. An estimate the sender has not confirmed by
// sending at it may stand above that rate by what a delay-based controller overshoots the
// link by before its queue is seen (a few percent after the last back-off); enough for the
// application to try a rate just under the link, never one the link has shown it cannot carry.
constexpr double kBurstCeiling = 1.08;
constexpr double kAvgAlpha = 0.05;

}  // namespace

void AimdController::transition(BandwidthUsage signal) {
  switch (signal) {
    case BandwidthUsage::kOverusing:
      state_ = State::kDecrease;
      break;
    case BandwidthUsage::kUnderusing:
      // The queue is draining: hold the rate until it is empty.
      state_ = State::kHold;
      break;
    case BandwidthUsage::kNormal:
      if (state_ == State::kHold)
        state_ = State::kIncrease;
      else if (state_ == State::kDecrease)
        state_ = State::kHold;
      break;
  }
}

double AimdController::update(BandwidthUsage signal, std::optional<double> received_bps, Nanos rtt,
                              bool app_limited, std::optional<double> burst_bps, Nanos now) {
  transition(signal);
  if (state_ == State::kDecrease) {
    // A back-off without a measured received rate would be a guess; keep the rate until one
    // is known (the first reports after start-up or a reset).
    if (received_bps && (!last_decrease_ || now - *last_decrease_ >= rtt)) {
      note_congestion_rate(*received_bps);
      rate_ = std::min(rate_, kBeta * *received_bps);
      last_decrease_ = now;
      startup_ = false;
    }
    state_ = State::kHold;
  } else if (state_ == State::kIncrease) {
    rate_ = increase(received_bps, rtt, app_limited, burst_bps, now);
  } else if (burst_bps && received_bps) {
    // Holding while the delay falls: the queue drains, and no guess is added. Measured
    // bursts since the last back-off are no guess: the Kalman filter reads each drained
    // burst as under-use and would otherwise hold the rate for as long as bursts come.
    rate_ = std::max(rate_, std::min(kBurstShare * *burst_bps,
                                     kDiscoveryCapFactor * *received_bps + kReceivedCapSlackBps));
  }
  // What the link delivered the latest trains at is also an upper bound: an estimate kept from
  // a wider link, or written by the application, comes down to it.
  if (burst_bps) rate_ = std::min(rate_, kBurstCeiling * *burst_bps);
  last_update_ = now;
  return rate_;
}

double AimdController::increase(std::optional<double> received_bps, Nanos rtt, bool app_limited,
                                std::optional<double> burst_bps, Nanos now) {
  const double dt_s =
      last_update_ ? std::min(static_cast<double>(now - *last_update_) / kSecond, 1.0) : 0.0;
  if (dt_s <= 0) return rate_;
  double next;
  if (received_bps && near_convergence(*received_bps)) {
    // About one packet per response time (100 ms + RTT), the packet size taken from the
    // frame size at this rate so that low rates creep up gently.
    const double bits_per_frame = rate_ / kFrameRate;
    const double packets_per_frame = std::ceil(bits_per_frame / kPacketBits);
    const double packet_bits = bits_per_frame / packets_per_frame;
    const double response_s = static_cast<double>(kBaseResponseTime + rtt) / kSecond;
    next = rate_ + std::max(kMinIncreaseBps, packet_bits) * dt_s / response_s;
  } else {
    const double eta = startup_ ? kStartupEtaPerSecond : kEtaPerSecond;
    next = rate_ + std::max(kMinIncreaseBps * dt_s, rate_ * (std::pow(eta, dt_s) - 1));
  }
  if (received_bps) {
    // The cap limits growth only: an estimate already above it (written by the application,
    // or grown during discovery) is kept rather than pulled down.
    double limit = std::max(kReceivedCapFactor * *received_bps + kReceivedCapSlackBps, rate_);
    // Growth without evidence while the sender is application-limited: the received rate
    // says nothing of the capacity above it. Where the pacer's bursts show what the link
    // delivers, the growth goes on up to their bound (see kBurstCeiling), never past it.
    if (app_limited) {
      const double discovered = rate_ * std::pow(kDiscoveryPerSecond, dt_s);
      double ceiling = kDiscoveryCapFactor * *received_bps + kReceivedCapSlackBps;
      if (burst_bps) ceiling = std::min(ceiling, kBurstCeiling * *burst_bps);
      limit = std::max(limit, std::min(discovered, ceiling));
    }
    next = std::min(next, limit);
    if (burst_bps) {
      const double ceiling = kDiscoveryCapFactor * *received_bps + kReceivedCapSlackBps;
      next = std::max(next, std::min(kBurstShare * *burst_bps, ceiling));
    }
  }
  return next;
}

void AimdController::note_congestion_rate(double received_bps) {
  const double kbps = received_bps / 1000.0;
  // Far below the capacity seen so far: the link itself got narrower, start averaging anew.
  if (avg_max_kbps_ && kbps < *avg_max_kbps_ - 3 * std::sqrt(var_max_kbps_ * *avg_max_kbps_)) {
    avg_max_kbps_.reset();
  }
  if (!avg_max_kbps_) {
    avg_max_kbps_ = kbps;
  } else {
    avg_max_kbps_ = (1 - kAvgAlpha) * *avg_max_kbps_ + kAvgAlpha * kbps;
  }
  const double norm = std::max(*avg_max_kbps_, 1.0);
  const double deviation = *avg_max_kbps_ - kbps;
  var_max_kbps_ = (1 - kAvgAlpha) * var_max_kbps_ + kAvgAlpha * deviation * deviation / norm;
  var_max_kbps_ = std::clamp(var_max_kbps_, 0.4, 2.5);
}

bool AimdController::near_convergence(double received_bps) {
  if (!avg_max_kbps_) return false;
  const double kbps = received_bps / 1000.0;
  const double deviation = std::sqrt(var_max_kbps_ * *avg_max_kbps_);
  if (kbps > *avg_max_kbps_ + 3 * deviation) {
    // Well above the old congestion point: the link changed, search multiplicatively again.
    avg_max_kbps_.reset();
    return false;
  }
  return kbps >= *avg_max_kbps_ - 3 * deviation;
}

void AimdController::set_rate(double bps, Nanos now) {
  rate_ = bps;
  state_ = State::kHold;
  last_update_ = now;
  avg_max_kbps_.reset();
}

}  // namespace rsrtp::gcc
