// The estimator through a dip of the link and its restore, with a sender that moves between
// tiers as the engine moves a viewer: a fixed-rate video source with a keyframe every second,
// paced at 2.5 x the estimate, sent at 1.5 Mbit/s (high) or 750 kbit/s (mid).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "simulated_link.hpp"

namespace rsrtp::gcc {
namespace {

using sim::Scenario;
using sim::Simulation;

constexpr Nanos s(double seconds) {
  return static_cast<Nanos>(seconds * kSecond);
}

// The engine's tier rules, as far as the estimate decides them: a viewer keeps its tier while
// the estimate is at least 1.05 x the tier's rate; it tries the higher tier once the estimate
// has stayed at 1.15 x that tier's rate for 4 s, at least 10 s after its last change; a
// switch writes 1.2 x the new tier's rate as the estimate (on a move down, never less than
// the estimate in force); a trial passes with at most 2 % loss.
constexpr std::uint32_t kHigh = 1'500'000;
constexpr std::uint32_t kMid = 750'000;
constexpr double kKeep = 1.05;
constexpr double kUpgrade = 1.15;
constexpr double kSeed = 1.2;
constexpr Nanos kUpgradeHeld = 4 * kSecond;
constexpr Nanos kSinceChange = 10 * kSecond;
constexpr Nanos kTrialJudged = 2 * kSecond;
constexpr double kTrialLoss = 0.02;
// An estimate that no traffic has confirmed may stand above what the link carries by no more
// than a delay-based controller's own overshoot: after its last back-off it adds a few
// percent before the queue it builds is seen. More would start trials the link cannot pass.
constexpr double kUnconfirmedOvershoot = 1.1;

// The application side of the run: moves the sender down to mid at `move_down`, then up to
// high (a trial) as soon as the estimate allows it, and notes what happened.
class TierFollower {
 public:
  TierFollower(Simulation& run, Estimator& estimator, Nanos move_down)
      : run_(run), estimator_(estimator), move_down_(move_down) {}

  void tick(Nanos now) {
    if (trial_ && !trial_loss_ && now - *trial_ >= kTrialJudged) {
      const auto sent = run_.sent_packets() - sent_at_trial_;
      trial_loss_ = sent == 0 ? 1.0
                              : static_cast<double>(run_.lost_packets() - lost_at_trial_) /
                                    static_cast<double>(sent);
    }
    if (!moved_down_ && now >= move_down_) {
      moved_down_ = true;
      switch_to(kMid, std::max<std::uint32_t>(kSeed * kMid, estimator_.estimate()), now);
      return;
    }
    if (!moved_down_ || trial_) return;
    if (estimator_.estimate() < kUpgrade * kHigh) {
      sufficient_since_.reset();
      return;
    }
    if (!sufficient_since_) sufficient_since_ = now;
    if (now - *sufficient_since_ >= kUpgradeHeld && now - changed_at_ >= kSinceChange) {
      trial_ = now;
      switch_to(kHigh, kSeed * kHigh, now);
      sent_at_trial_ = run_.sent_packets();
      lost_at_trial_ = run_.lost_packets();
    }
  }

  // When the trial started, if it did.
  std::optional<Nanos> trial() const { return trial_; }
  // Loss over the trial's first two seconds, once they are over.
  std::optional<double> trial_loss() const { return trial_loss_; }

 private:
  void switch_to(std::uint32_t rate, std::uint32_t seed, Nanos now) {
    run_.set_sender_rate(rate);
    estimator_.set_estimate(seed, sim::kLocalOrigin + now);
    changed_at_ = now;
  }

  Simulation& run_;
  Estimator& estimator_;
  Nanos move_down_;
  bool moved_down_ = false;
  Nanos changed_at_ = 0;
  std::optional<Nanos> sufficient_since_;
  std::optional<Nanos> trial_;
  std::uint64_t sent_at_trial_ = 0;
  std::uint64_t lost_at_trial_ = 0;
  std::optional<double> trial_loss_;
};

struct RecoveryCase {
  std::string name;
  std::uint32_t restored_bps;
  // Whether the trial's link has room enough that the viewer must stay on high after it.
  bool stays_after_trial;
};

void PrintTo(const RecoveryCase& recovery, std::ostream* out) {
  *out << recovery.name;
}

class GccBweRecovery : public testing::TestWithParam<RecoveryCase> {};

// A 1.5 Mbit/s viewer on a 2 Mbit/s link; the link dips to 1 Mbit/s at 10 s, the viewer moves
// to mid at 12 s, and at 30 s the link comes back at a share above the high tier's rate.
// During the dip the estimate keeps mid (750 kbit/s on 1 Mbit/s is no congestion) and does not
// claim more than the dipped link carries; after the restore it reaches what an upgrade needs
// within 20 s, without claiming much more than the restored link carries before the trial
// confirms it; the trial passes, and where the link has a fifth to spare the viewer stays.
TEST_P(GccBweRecovery, ReturnsToTheHigherTierAfterADip) {
  const RecoveryCase& recovery = GetParam();
  constexpr Nanos kDip = s(10), kMoveDown = s(12), kRestore = s(30), kEnd = s(75);
  constexpr std::uint32_t kDipped = 1'000'000;
  Estimator estimator({static_cast<std::uint32_t>(kSeed * kHigh), 1000, 8'192'000,
                       DelayEstimator::kLinearRegression});
  Scenario scenario{
      .link = {{0, 2'000'000, 0}, {kDip, kDipped, 0}, {kRestore, recovery.restored_bps, 0}},
      .sender = {{0, kHigh}},
      .frames = {.keyframe_interval = kSecond}};
  Simulation run(scenario, estimator);
  TierFollower follower(run, estimator, kMoveDown);
  run.run_until(kEnd, [&](Nanos now) { follower.tick(now); });
  if (std::getenv("GCC_TRACE") != nullptr) {
    for (const auto& sample : run.samples()) {
      std::printf("%6.1f %8u\n", static_cast<double>(sample.at) / kSecond, sample.estimate);
    }
  }

  const Nanos confirmed = follower.trial().value_or(kEnd);
  EXPECT_EQ(run.first_breach(kMoveDown + s(3), kRestore, [](auto e) { return e >= kKeep * kMid; }),
            "")
      << "mid not kept during the dip";
  EXPECT_EQ(run.first_breach(kMoveDown + s(3), kRestore,
                             [](auto e) { return e <= kUnconfirmedOvershoot * kDipped; }),
            "")
      << "more than the dipped link carries";
  EXPECT_EQ(
      run.first_breach(kRestore, confirmed,
                       [&](auto e) { return e <= kUnconfirmedOvershoot * recovery.restored_bps; }),
      "")
      << "more than the restored link carries, before the trial";
  ASSERT_TRUE(follower.trial()) << "no trial of high after the restore";
  EXPECT_GE(*follower.trial(), kRestore) << "a trial on the dipped link";
  EXPECT_LE(*follower.trial(), kRestore + s(20))
      << "trial at " << static_cast<double>(*follower.trial() - kRestore) / kSecond
      << " s after the restore";
  ASSERT_TRUE(follower.trial_loss());
  EXPECT_LE(*follower.trial_loss(), kTrialLoss);
  if (recovery.stays_after_trial) {
    EXPECT_EQ(run.first_breach(confirmed, kEnd, [](auto e) { return e >= kKeep * kHigh; }), "")
        << "high not kept after the trial";
  }
}

INSTANTIATE_TEST_SUITE_P(RestoredLinks, GccBweRecovery,
                         testing::Values(RecoveryCase{"restored_1_1x", 1'650'000, false},
                                         RecoveryCase{"restored_1_2x", 1'800'000, true},
                                         RecoveryCase{"restored_1_35x", 2'025'000, true},
                                         RecoveryCase{"restored_1_5x", 2'250'000, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rsrtp::gcc
