// A dip of the link and its restore in simulated time, with a sender that moves between tiers
// as the engine moves a viewer: a fixed-rate video source with a keyframe every second, paced
// at 2.5 x the estimate, sent at 1.5 Mbit/s (high) or 750 kbit/s (mid). A 1.5 Mbit/s viewer on
// a 2 Mbit/s link; the link dips to 1 Mbit/s at 10 s, the viewer moves to mid at 12 s, and at
// 30 s the link comes back at the given rate; the viewer tries high again as soon as the
// estimate allows it. Shared by the recovery tests and bench/gccbwe.
#pragma once

#include <cstdint>
#include <optional>

#include "simulated_link.hpp"

namespace rsrtp::gcc::sim {

// The engine's tier rules, as far as the estimate decides them: a viewer keeps its tier while
// the estimate is at least 1.05 x the tier's rate; it tries the higher tier once the estimate
// has stayed at 1.15 x that tier's rate for 4 s, at least 10 s after its last change; a
// switch writes 1.2 x the new tier's rate as the estimate (on a move down, never less than
// the estimate in force); a trial passes with at most 2 % loss.
inline constexpr std::uint32_t kHigh = 1'500'000;
inline constexpr std::uint32_t kMid = 750'000;
inline constexpr double kKeep = 1.05;
inline constexpr double kUpgrade = 1.15;
inline constexpr double kSeed = 1.2;
inline constexpr Nanos kUpgradeHeld = 4 * kSecond;
inline constexpr Nanos kSinceChange = 10 * kSecond;
inline constexpr Nanos kTrialJudged = 2 * kSecond;
inline constexpr double kTrialLoss = 0.02;

inline constexpr std::uint32_t kDipped = 1'000'000;
inline constexpr Nanos kDip = 10 * kSecond;
inline constexpr Nanos kMoveDown = 12 * kSecond;
inline constexpr Nanos kRestore = 30 * kSecond;

class DipAndRestore {
 public:
  explicit DipAndRestore(std::uint32_t restored_bps);
  DipAndRestore(const DipAndRestore&) = delete;
  DipAndRestore& operator=(const DipAndRestore&) = delete;

  void run_until(Nanos until);
  const Simulation& run() const { return run_; }
  // When the trial of high started, if it did.
  std::optional<Nanos> trial() const { return trial_; }
  // Loss over the trial's first two seconds, once they are over.
  std::optional<double> trial_loss() const { return trial_loss_; }

 private:
  void tick(Nanos now);
  void switch_to(std::uint32_t rate, std::uint32_t seed, Nanos now);

  Estimator estimator_;
  Simulation run_;
  bool moved_down_ = false;
  Nanos changed_at_ = 0;
  std::optional<Nanos> sufficient_since_;
  std::optional<Nanos> trial_;
  std::uint64_t sent_at_trial_ = 0;
  std::uint64_t lost_at_trial_ = 0;
  std::optional<double> trial_loss_;
};

}  // namespace rsrtp::gcc::sim
