// The estimator through a dip of the link and its restore (see dip_and_restore.hpp): the
// viewer keeps mid during the dip, and returns to high once the link is back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dip_and_restore.hpp"

namespace rsrtp::gcc {
namespace {

using namespace sim;

// An estimate that no traffic has confirmed may stand above what the link carries by no more
// than a delay-based controller's own overshoot: after its last back-off it adds a few
// percent before the queue it builds is seen. More would start trials the link cannot pass.
constexpr double kUnconfirmedOvershoot = 1.1;
constexpr Nanos kEnd = 75 * kSecond;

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

// The link comes back at a share above the high tier's rate. During the dip the estimate keeps mid
// (750 kbit/s on 1 Mbit/s is no congestion) and does not claim more than the dipped link carries;
// after the restore it reaches what an upgrade needs within 20 s, without claiming much more than
// the restored link carries before the trial confirms it; the trial passes, and where the link has
// a fifth to spare the viewer stays.
TEST_P(GccBweRecovery, ReturnsToTheHigherTierAfterADip) {
  const RecoveryCase& recovery = GetParam();
  DipAndRestore dip(recovery.restored_bps);
  dip.run_until(kEnd);
  const Simulation& run = dip.run();
  if (std::getenv("GCC_TRACE") != nullptr) {
    for (const auto& sample : run.samples()) {
      std::printf("%6.1f %8u\n", static_cast<double>(sample.at) / kSecond, sample.estimate);
    }
  }

  const Nanos confirmed = dip.trial().value_or(kEnd);
  EXPECT_EQ(
      run.first_breach(kMoveDown + 3 * kSecond, kRestore, [](auto e) { return e >= kKeep * kMid; }),
      "")
      << "mid not kept during the dip";
  EXPECT_EQ(run.first_breach(kMoveDown + 3 * kSecond, kRestore,
                             [](auto e) { return e <= kUnconfirmedOvershoot * kDipped; }),
            "")
      << "more than the dipped link carries";
  EXPECT_EQ(
      run.first_breach(kRestore, confirmed,
                       [&](auto e) { return e <= kUnconfirmedOvershoot * recovery.restored_bps; }),
      "")
      << "more than the restored link carries, before the trial";
  ASSERT_TRUE(dip.trial()) << "no trial of high after the restore";
  EXPECT_GE(*dip.trial(), kRestore) << "a trial on the dipped link";
  EXPECT_LE(*dip.trial(), kRestore + 20 * kSecond)
      << "trial at " << static_cast<double>(*dip.trial() - kRestore) / kSecond
      << " s after the restore";
  ASSERT_TRUE(dip.trial_loss());
  EXPECT_LE(*dip.trial_loss(), kTrialLoss);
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
