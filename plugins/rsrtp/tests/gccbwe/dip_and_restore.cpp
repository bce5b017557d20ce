// The dip-and-restore run and its tier follower.
#include "dip_and_restore.hpp"

#include <algorithm>

namespace rsrtp::gcc::sim {

// The estimator starts at 1.2 x 1,500,000 = 1,800,000 bit/s, bounded to 1000..8,192,000. The link
// runs at 2 Mbit/s, then 1 Mbit/s from 10 s, then restored_bps from 30 s.
DipAndRestore::DipAndRestore(std::uint32_t restored_bps)
    : estimator_({static_cast<std::uint32_t>(kSeed * kHigh), 1000, 8'192'000,
                  DelayEstimator::kLinearRegression}),
      run_({.link = {{0, 2'000'000, 0}, {kDip, kDipped, 0}, {kRestore, restored_bps, 0}},
            .sender = {{0, kHigh}},
            .frames = {.keyframe_interval = kSecond},
            .queue_time = 200 * kMillisecond},
           estimator_) {}

void DipAndRestore::run_until(Nanos until) {
  run_.run_until(until, [this](Nanos now) { tick(now); });
}

void DipAndRestore::tick(Nanos now) {
  // Loss is judged once, on the first tick at least 2 s into the trial; a trial with no packets
  // sent counts as total loss.
  if (trial_ && !trial_loss_ && now - *trial_ >= kTrialJudged) {
    const auto sent = run_.sent_packets() - sent_at_trial_;
    trial_loss_ = sent == 0 ? 1.0
                            : static_cast<double>(run_.lost_packets() - lost_at_trial_) /
                                  static_cast<double>(sent);
  }
  if (!moved_down_ && now >= kMoveDown) {
    moved_down_ = true;
    // The seed is 900,000 unless the estimate is higher; returning skips the upgrade check on this
    // tick.
    switch_to(kMid, std::max<std::uint32_t>(kSeed * kMid, estimator_.estimate()), now);
    return;
  }
  // High is tried at most once, and only after the move down.
  if (!moved_down_ || trial_) return;
  // Falling below 1,725,000 restarts the hold.
  if (estimator_.estimate() < kUpgrade * kHigh) {
    sufficient_since_.reset();
    return;
  }
  if (!sufficient_since_) sufficient_since_ = now;
  // After the move down at 12 s, the earliest trial is at 22 s, since the 10 s rule outlasts the 4
  // s hold.
  if (now - *sufficient_since_ >= kUpgradeHeld && now - changed_at_ >= kSinceChange) {
    trial_ = now;
    switch_to(kHigh, kSeed * kHigh, now);
    // Counters are snapshotted after the switch, so loss counts only trial traffic.
    sent_at_trial_ = run_.sent_packets();
    lost_at_trial_ = run_.lost_packets();
  }
}

void DipAndRestore::switch_to(std::uint32_t rate, std::uint32_t seed, Nanos now) {
  run_.set_sender_rate(rate);
  estimator_.set_estimate(seed, kLocalOrigin + now);
  changed_at_ = now;
}

}  // namespace rsrtp::gcc::sim
