// Tier decisions from bandwidth evidence, with the hold, headroom and back-off rules.
#include "publish/tier_policy.hpp"

#include <algorithm>
#include <limits>

namespace publish {
namespace {

using Json = nlohmann::json;

uint64_t with_headroom(uint32_t rate, uint64_t percent) {
  return uint64_t{rate} * percent / 100;
}

int64_t milliseconds(TimePoint::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

Json trial_detail(const UpgradeTrial& trial) {
  return Json{{"target", tier_name(trial.target)}, {"fallback", tier_name(trial.fallback)}};
}

// The best tier the peer could try: the nearest better tier upward that is within its
// ceiling and whose known level the peer's answer accepts.
std::expected<std::optional<Tier>, std::string> upgrade_candidate(const TierState& state,
                                                                  Tier current,
                                                                  const TierTable& tiers,
                                                                  uint8_t negotiated_level) {
  for (auto it = std::make_reverse_iterator(tiers.lower_bound(current)); it != tiers.rend(); ++it) {
    const auto& [tier, facts] = *it;
    if (tier < state.ceiling) break;
    if (!facts.level) return std::unexpected(facts.level.error());
    if (*facts.level && **facts.level <= negotiated_level) return tier;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Tier> next_lower(Tier tier, const TierTable& tiers) {
  auto it = tiers.upper_bound(tier);
  if (it == tiers.end()) return std::nullopt;
  return it->first;
}

bool unhealthy_delivery(const std::optional<Json>& snapshot) {
  if (!snapshot) return false;
  const double loss = snapshot->value("lossFraction", 0.0);
  const double received = snapshot->value("receivedBitrate", 0.0);
  const double offered = snapshot->value("offeredBitrate", 0.0);
  return loss > kHealthyLossFraction || received < kHealthyReceivedShare * offered;
}

// What the link is known to carry: the estimate, or the rate the viewer measurably received
// when that is higher (under loss the estimate backs off well below what still arrives).
double capacity(const Evidence& evidence) {
  return std::max(static_cast<double>(evidence.estimate), evidence.received.value_or(0.0));
}

std::optional<Tier> best_fit_below(Tier current, const TierTable& tiers, const Evidence& evidence) {
  const double capacity = publish::capacity(evidence);
  std::optional<Tier> lowest;
  for (auto it = tiers.upper_bound(current); it != tiers.end(); ++it) {
    if (static_cast<double>(with_headroom(it->second.rate, kKeepHeadroomPercent)) <= capacity) {
      return it->first;
    }
    lowest = it->first;
  }
  return lowest;
}

uint32_t switch_seed(Tier from, Tier to, uint32_t to_rate, uint32_t current_estimate) {
  const auto seed = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{to_rate} + to_rate / 5, std::numeric_limits<uint32_t>::max()));
  // A move down keeps what the estimator has measured: cutting it would judge the lower
  // tier against a rate the link has already shown it carries more than.
  return to > from ? std::max(seed, current_estimate) : seed;
}

bool healthy_delivery(const std::optional<Json>& snapshot, std::optional<double> encoded_bitrate) {
  if (!snapshot || !encoded_bitrate || *encoded_bitrate <= 0) return false;
  const double loss = snapshot->value("lossFraction", 1.0);
  const double received = snapshot->value("receivedBitrate", 0.0);
  const double offered = snapshot->value("offeredBitrate", 0.0);
  return loss <= kHealthyLossFraction && received >= kHealthyReceivedShare * offered;
}

std::expected<Judgement, std::string> judge_bandwidth(TierState& state, Tier current,
                                                      const TierTable& tiers,
                                                      const Evidence& evidence) {
  const TimePoint now = evidence.now;
  Judgement judgement;
  bool trial_passed = false;
  if (state.trial) {
    const UpgradeTrial trial = *state.trial;
    if (!trial.started || now - *trial.started < kTrialJudgedAfter) return judgement;
    // The delivery window starts empty at the switch, and on a busy machine its first
    // snapshot can come later than the judgement is due: a trial without evidence is given a
    // little longer instead of being failed for want of it (a failed trial blocks upgrades
    // for 30 s).
    if (evidence.delivery.is_null() &&
        now - *trial.started < kTrialJudgedAfter + kTrialEvidenceGrace)
      return judgement;
    state.trial.reset();
    state.sufficient_since.reset();
    Json detail = trial_detail(trial);
    detail["passed"] = evidence.healthy;
    detail["elapsedMs"] = milliseconds(now - *trial.started);
    detail["encodedBitrate"] = evidence.encoded_bitrate;
    detail["delivery"] = evidence.delivery;
    judgement.events.push_back({"upgradeTrialFinished", std::move(detail)});
    if (!evidence.healthy) {
      state.next_upgrade_at = now + kUpgradeBackOff;
      judgement.switch_to = trial.fallback;
      judgement.why = "upgrade trial failed";
      return judgement;
    }
    trial_passed = true;
  }

  const auto lower = next_lower(current, tiers);
  const auto active = tiers.find(current);
  if (active == tiers.end()) return std::unexpected("active tier bitrate missing");
  const uint32_t rate = active->second.rate;
  // An estimate short of the keep headroom counts only once it has stayed short for a
  // while: an estimator dips at keyframes and under send-time jitter on a link that carries
  // the tier, and each dip would otherwise move the peer one tier further down. Measured
  // poor delivery and an overflowing queue move it at once.
  // A viewer that measurably receives the tier's full rate stays, whatever the estimate or
  // the loss: right after a move down the bottleneck still drains the old tier's backlog,
  // loses some of the new tier's first packets and cuts the estimate, and moving on down
  // for that would leave a link that carries the tier on the one below it. (The received
  // rate cannot exceed what the tier sends, so the keep headroom is the estimate's alone.)
  const uint64_t required = with_headroom(rate, kKeepHeadroomPercent);
  const bool received_enough = evidence.received.value_or(0.0) >= static_cast<double>(rate);
  const bool enough =
      received_enough || (evidence.estimate >= required && !(lower && evidence.unhealthy));
  if (enough || trial_passed) {
    state.short_since.reset();
  } else if (!state.short_since) {
    state.short_since = now;
  }
  if (now - state.changed_at < (lower ? kHoldAfterChange : kHoldAtLowest)) return judgement;

  if (trial_passed || enough) {
    state.insufficient_since.reset();
    auto candidate = upgrade_candidate(state, current, tiers, evidence.negotiated_level);
    if (!candidate) return std::unexpected(candidate.error());
    if (!evidence.healthy || !*candidate || now < state.next_upgrade_at ||
        evidence.estimate < with_headroom(tiers.at(**candidate).rate, kUpgradeHeadroomPercent)) {
      state.sufficient_since.reset();
      return judgement;
    }
    if (!state.sufficient_since) state.sufficient_since = now;
    if (now - *state.sufficient_since >= kSufficientFor &&
        now - state.changed_at >= kSinceChangeBeforeTrial) {
      state.trial = UpgradeTrial{current, **candidate, std::nullopt};
      judgement.events.push_back({"upgradeTrialStarted", trial_detail(*state.trial)});
      judgement.switch_to = **candidate;
      judgement.why = "upgrade trial";
    }
    return judgement;
  }

  state.sufficient_since.reset();
  if (lower) {
    // An estimate-only shortfall also waits for delivery evidence of the current tier: right
    // after a move down the window skips the settling period, and the estimate, cut by the old
    // tier's congestion, would otherwise move the peer on before the new tier is measured.
    if (!evidence.unhealthy &&
        (now - *state.short_since < kEstimateShortFor || evidence.delivery.is_null()))
      return judgement;
    state.insufficient_since.reset();
    state.next_upgrade_at = now + kUpgradeBackOff;
    judgement.switch_to = best_fit_below(current, tiers, evidence);
    judgement.why = evidence.unhealthy ? "poor delivery" : "estimate short";
  } else if (capacity(evidence) < rate) {
    if (!state.insufficient_since) state.insufficient_since = now;
    if (now - *state.insufficient_since >= kInsufficientAtLowest) {
      judgement.removal = "insufficientBandwidth";
    }
  } else {
    state.insufficient_since.reset();
  }
  return judgement;
}

std::optional<Judgement> judge_overflow(TierState& state, Tier current, const TierTable& tiers,
                                        const Evidence& evidence) {
  const auto target = best_fit_below(current, tiers, evidence);
  if (!target) return std::nullopt;
  Judgement judgement;
  if (state.trial) {
    Json detail = trial_detail(*state.trial);
    detail["passed"] = false;
    detail["reason"] = "queueOverflow";
    state.trial.reset();
    judgement.events.push_back({"upgradeTrialFinished", std::move(detail)});
  }
  state.insufficient_since.reset();
  state.sufficient_since.reset();
  state.next_upgrade_at = evidence.now + kUpgradeBackOff;
  judgement.switch_to = target;
  judgement.why = "queue overflow";
  return judgement;
}

std::optional<Judgement> preparation_timeout(TierState& state, TimePoint now) {
  if (!state.preparing || now - state.preparing->since <= kPreparationTimeout) return std::nullopt;
  Judgement judgement;
  if (!state.trial) {
    judgement.removal = "tierSwitchTimeout";
    return judgement;
  }
  Json detail = trial_detail(*state.trial);
  detail["passed"] = false;
  detail["reason"] = "prepareTimeout";
  state.trial.reset();
  state.preparing.reset();
  state.next_upgrade_at = now + kUpgradeBackOff;
  judgement.resume = true;
  judgement.events.push_back({"upgradeTrialFinished", std::move(detail)});
  return judgement;
}

Judgement reject_preparation(TierState& state, Tier prepared, TimePoint now) {
  Judgement judgement;
  state.preparing.reset();
  if (state.trial) {
    Json detail = trial_detail(*state.trial);
    detail["passed"] = false;
    detail["reason"] = "negotiatedCodecLimit";
    state.trial.reset();
    state.next_upgrade_at = now + kUpgradeBackOff;
    judgement.resume = true;
    judgement.events.push_back({"upgradeTrialFinished", std::move(detail)});
  }
  judgement.events.push_back(
      {"tierRejected", Json{{"tier", tier_name(prepared)}, {"reason", "negotiatedCodecLimit"}}});
  return judgement;
}

void switched(TierState& state, Tier tier, TimePoint now) {
  state.preparing.reset();
  state.short_since.reset();
  state.changed_at = now;
  if (state.trial && state.trial->target == tier) state.trial->started = now;
  state.insufficient_since.reset();
  state.sufficient_since.reset();
}

}  // namespace publish
