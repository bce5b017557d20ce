// Per-peer decisions: when a peer moves down, when it may try a better tier, how a trial is
// judged, what a queue overflow or a timed-out or refused preparation does, and when a peer
// is removed. Pure: the Publisher gathers the evidence (estimate, delivery health, overflow
// counts, tier rates, levels and which tiers run) and applies what `decide` returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/admission.hpp"
#include "publish/commands.hpp"
#include "publish/pacer.hpp"

namespace publish {

inline constexpr uint64_t kUpgradeHeadroomPercent = 115;
inline constexpr uint64_t kKeepHeadroomPercent = 105;
inline constexpr double kHealthyLossFraction = 0.02;
inline constexpr double kHealthyReceivedShare = 0.9;
// A received rate short of the offered one counts as poor delivery only while the queueing
// delay grows by at least this much (seconds) across the window: a deep queue that keyframes
// fill and that drains between them delivers in bursts and loses nothing.
inline constexpr double kGrowingQueueDelay = 0.05;
inline constexpr uint64_t kFeedbackBeforeDecisions = 3;
inline constexpr std::chrono::seconds kHoldAfterChange{2};
inline constexpr std::chrono::seconds kHoldAtLowest{8};
inline constexpr std::chrono::seconds kSufficientFor{4};
inline constexpr std::chrono::seconds kSinceChangeBeforeTrial{10};
inline constexpr std::chrono::seconds kTrialJudgedAfter{2};
// How much longer a trial waits for its first delivery snapshot before it is judged without.
inline constexpr std::chrono::seconds kTrialEvidenceGrace{2};
inline constexpr std::chrono::seconds kUpgradeBackOff{30};
inline constexpr std::chrono::seconds kInsufficientAtLowest{2};
// An estimate below the keep headroom, with no measured poor delivery, moves a peer down
// only once it has stayed there this long.
inline constexpr std::chrono::seconds kEstimateShortFor{3};
// After a move down, how long queue overflows only drop the old tier's late traffic.
inline constexpr std::chrono::seconds kSettleAfterMoveDown{2};
inline constexpr std::chrono::seconds kPreparationTimeout{2};
inline constexpr std::chrono::seconds kNegotiationTimeout{15};

struct UpgradeTrial {
  Tier fallback = Tier::Mid;
  Tier target = Tier::High;
  std::optional<TimePoint> started;  // set when the peer has switched to the target
};

struct Preparation {
  Tier tier = Tier::High;
  TimePoint since;
};

// The tier-switch state of one peer.
struct TierState {
  Tier ceiling = Tier::High;
  std::optional<Preparation> preparing;
  std::optional<UpgradeTrial> trial;
  TimePoint changed_at;
  TimePoint next_upgrade_at;
  std::optional<TimePoint> insufficient_since;
  std::optional<TimePoint> sufficient_since;
  std::optional<TimePoint> short_since;  // the estimate below the keep headroom since
  Overflows overflows_seen;              // the pacer's overflow counts already acted on

  static TierState starting(Tier tier, TimePoint now) {
    return TierState{tier,         std::nullopt, std::nullopt, now,        now,
                     std::nullopt, std::nullopt, std::nullopt, Overflows{}};
  }
};

// What the tier pass knows of one configured tier.
struct TierFacts {
  uint32_t rate = 0;  // bit/s
  // The level of the tier's H.264 profile, nothing when it has never produced, or the error
  // reading it gave.
  std::expected<std::optional<uint8_t>, std::string> level = std::optional<uint8_t>();
  // Running and producing: a peer switches to it at its next keyframe.
  bool warm = false;
};
using TierTable = std::map<Tier, TierFacts>;

// One peer's bandwidth evidence at one tick.
struct Evidence {
  TimePoint now;
  uint32_t estimate = 0;
  bool healthy = false;
  // A delivery snapshot exists and shows loss or a received rate short of the offered one.
  // Without a snapshot there is no evidence either way.
  bool unhealthy = false;
  // The snapshot's received bitrate: under congestion the rate the link carries, while the
  // estimate may have backed off below it.
  std::optional<double> received;
  // How much the queueing delay grew across the delivery window (seconds), when known.
  std::optional<double> delay_growth;
  nlohmann::json encoded_bitrate;  // number or null
  nlohmann::json delivery;         // snapshot or null
  uint8_t negotiated_level = 0;
};

struct Emitted {
  std::string name;
  nlohmann::json detail;
};

struct Judgement {
  std::optional<Tier> switch_to;
  std::string_view why;  // what moved the peer, for the log
  std::optional<std::string_view> removal;
  bool resume = false;  // restart the current tier at a keyframe
  std::vector<Emitted> events;
};

// What the tick read of the tier being prepared.
struct PreparedFacts {
  bool producing = false;  // its encoder has produced caps
  // Its profile and level are ones the peer accepts.
  bool compatible = false;
  // The peer's answer does not allow even what it receives now.
  bool receiving_above_level = false;
};

// Everything `decide` looks at for one peer at one tick.
struct PeerFacts {
  std::optional<Tier> tier;  // nothing for an untiered peer
  bool connected = false;
  TimePoint created_at;
  bool paced = false;  // has a pacer (every peer but the WHIP probe)
  uint64_t feedback_events = 0;
  Overflows overflows;
  std::optional<PreparedFacts> prepared;  // read while a preparation is in progress
  Evidence evidence;                      // its `now` is the tick's time
};

enum class Fate { Stay, Prepare, Switch, Remove };

struct Decision {
  Fate fate = Fate::Stay;
  std::optional<Tier> tier;  // Prepare: the tier to start and prepare; Switch: the prepared one
  std::string_view why;      // what moved the peer, for the log
  std::string_view reason;   // Remove: the peerClosed reason
  bool resume = false;       // restart the current tier at a keyframe
  std::vector<Emitted> events;
};

// The one place where a peer's fate is decided, each tick: stay, prepare a tier, switch to
// the prepared tier, or be removed. Only a peer with no lower tier (or no tier at all) is
// ever removed for delivery; every other path moves it down.
std::expected<Decision, std::string> decide(TierState& state, const PeerFacts& peer,
                                            const TierTable& tiers);

// The tier a move down from `current` to `target` prepares: `target` when it is warm, else
// the warm tier on the way closest to it; `target` when none on the way is warm. A stopped
// encoder may not produce within the preparation timeout while a warm one switches at its
// next keyframe; the peer goes on down from there once that tier has been measured.
Tier prefer_warm(Tier current, Tier target, const TierTable& tiers);

// The next configured tier after `tier` in tier order.
std::optional<Tier> next_lower(Tier tier, const TierTable& tiers);

// Whether the window shows delivery good enough to keep or try a tier.
bool healthy_delivery(const std::optional<nlohmann::json>& snapshot,
                      std::optional<double> encoded_bitrate,
                      std::optional<double> delay_growth = std::nullopt);
// Whether a snapshot shows delivery too poor to stay: loss above 2 %, or less than 90 % of
// the offered rate received while the queueing delay grows (or its growth is unknown). No
// snapshot is no evidence.
bool unhealthy_delivery(const std::optional<nlohmann::json>& snapshot,
                        std::optional<double> delay_growth = std::nullopt);

// The tier a peer moves down to from `current`: walking down from the next lower tier, the
// first whose rate with keep headroom fits the estimate or whose rate the viewer measurably
// received; the lowest when none does. Nothing when `current` has no lower tier.
std::optional<Tier> best_fit_below(Tier current, const TierTable& tiers, const Evidence& evidence);

// The estimate written into the pacer at a switch from `from` to `to`: the new tier's rate
// plus a fifth, and on a move down never below the estimate measured so far.
uint32_t switch_seed(Tier from, Tier to, uint32_t to_rate, uint32_t current_estimate);

// The bandwidth judgement of a peer on `current` with no preparation in progress.
std::expected<Judgement, std::string> judge_bandwidth(TierState& state, Tier current,
                                                      const TierTable& tiers,
                                                      const Evidence& evidence);

// The peer's pacing or retransmission queue overflowed while a lower tier exists: it moves
// down at once, with no hold and no feedback count, to the best tier that fits. A trial in
// progress ends failed. Nothing when `current` has no lower tier (the peer has failed).
std::optional<Judgement> judge_overflow(TierState& state, Tier current, const TierTable& tiers,
                                        const Evidence& evidence);

// A preparation older than the timeout: a trial ends failed and the current tier resumes;
// without a trial the peer keeps its tier and the move is prepared again, towards a warm
// tier below the current one when there is one. Nothing while the preparation is in time.
std::optional<Judgement> preparation_timeout(TierState& state, Tier current, const TierTable& tiers,
                                             TimePoint now);

// The prepared tier's level is above what the peer accepts: the preparation ends, a trial
// with it, and the tier is reported as rejected.
Judgement reject_preparation(TierState& state, Tier prepared, TimePoint now);

// The peer now receives `tier`.
void switched(TierState& state, Tier tier, TimePoint now);

}  // namespace publish
