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

namespace {

// Less than 90 % of the offered rate received while the queue grows: a link that carries
// less than it is offered. Without a delay measurement the shortfall alone counts.
bool received_short(const Json& snapshot, std::optional<double> delay_growth) {
  const double received = snapshot.value("receivedBitrate", 0.0);
  const double offered = snapshot.value("offeredBitrate", 0.0);
  if (received >= kHealthyReceivedShare * offered) return false;
  return !delay_growth || *delay_growth >= kGrowingQueueDelay;
}

}  // namespace

bool unhealthy_delivery(const std::optional<Json>& snapshot, std::optional<double> delay_growth) {
  if (!snapshot) return false;
  const double loss = snapshot->value("lossFraction", 0.0);
  return loss > kHealthyLossFraction || received_short(*snapshot, delay_growth);
}

// What the link is known to carry: the estimate, or the rate the viewer measurably received
// when that is higher (under loss the estimate backs off well below what still arrives).
double capacity(const Evidence& evidence) {
  return std::max(static_cast<double>(evidence.estimate), evidence.received.value_or(0.0));
}

std::optional<Tier> best_fit_below(Tier current, const TierTable& tiers, const Evidence& evidence) {
  const double estimate = evidence.estimate;
  const double received = evidence.received.value_or(0.0);
  std::optional<Tier> lowest;
  for (auto it = tiers.upper_bound(current); it != tiers.end(); ++it) {
    // The keep headroom is the estimate's alone: a rate the viewer measurably received is
    // one the link carries (it cannot exceed what was sent), as for staying on a tier.
    const double rate = it->second.rate;
    if (static_cast<double>(with_headroom(it->second.rate, kKeepHeadroomPercent)) <= estimate ||
        rate <= received) {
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

bool healthy_delivery(const std::optional<Json>& snapshot, std::optional<double> encoded_bitrate,
                      std::optional<double> delay_growth) {
  if (!snapshot || !encoded_bitrate || *encoded_bitrate <= 0) return false;
  const double loss = snapshot->value("lossFraction", 1.0);
  return loss <= kHealthyLossFraction && !received_short(*snapshot, delay_growth);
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

Tier prefer_warm(Tier current, Tier target, const TierTable& tiers) {
  const auto found = tiers.find(target);
  if (found == tiers.end() || found->second.warm) return target;
  std::optional<Tier> closest;
  for (auto it = tiers.upper_bound(current); it != tiers.end() && it->first < target; ++it) {
    if (it->second.warm) closest = it->first;
  }
  return closest.value_or(target);
}

namespace {

// A warm tier below `current` for a move down whose preparation of `prepared` timed out:
// the closest to it on the way, else the closest below it.
std::optional<Tier> warm_fallback(Tier current, Tier prepared, const TierTable& tiers) {
  const Tier on_the_way = prefer_warm(current, prepared, tiers);
  if (on_the_way != prepared) return on_the_way;
  for (auto it = tiers.upper_bound(prepared); it != tiers.end(); ++it) {
    if (it->second.warm) return it->first;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Judgement> preparation_timeout(TierState& state, Tier current, const TierTable& tiers,
                                             TimePoint now) {
  if (!state.preparing || now - state.preparing->since <= kPreparationTimeout) return std::nullopt;
  Judgement judgement;
  if (!state.trial) {
    // The peer keeps what it receives now: a lower tier exists (a move down is what was
    // prepared), so its delivery is never a reason to remove it.
    const Tier prepared = state.preparing->tier;
    const auto fallback =
        prepared > current ? warm_fallback(current, prepared, tiers) : std::optional<Tier>();
    if (fallback) {
      state.preparing.reset();
      judgement.switch_to = *fallback;
      judgement.why = "preparation timed out, warm tier";
    } else {
      state.preparing->since = now;
    }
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

namespace {

Decision from(Judgement judgement, std::optional<Tier> current, const TierTable& tiers) {
  Decision decision;
  decision.resume = judgement.resume;
  decision.events = std::move(judgement.events);
  decision.why = judgement.why;
  if (judgement.removal) {
    decision.fate = Fate::Remove;
    decision.reason = *judgement.removal;
  } else if (judgement.switch_to) {
    decision.fate = Fate::Prepare;
    const bool down = current && *judgement.switch_to > *current;
    decision.tier =
        down ? prefer_warm(*current, *judgement.switch_to, tiers) : *judgement.switch_to;
  }
  return decision;
}

Decision removal(std::string_view reason) {
  Decision decision;
  decision.fate = Fate::Remove;
  decision.reason = reason;
  return decision;
}

// A preparation is in progress.
Decision decide_prepared(TierState& state, const PeerFacts& peer, const TierTable& tiers,
                         bool overflowed) {
  const TimePoint now = peer.evidence.now;
  const Tier prepared = state.preparing->tier;
  // A move down under way already answers an overflow: it is judged once, not again at
  // every tick until the switch. An upgrade under way is abandoned for the move down.
  if (overflowed && peer.tier && prepared < *peer.tier) {
    if (auto judgement = judge_overflow(state, *peer.tier, tiers, peer.evidence)) {
      state.preparing.reset();
      return from(std::move(*judgement), peer.tier, tiers);
    }
  }
  if (peer.tier) {
    if (auto timeout = preparation_timeout(state, *peer.tier, tiers, now))
      return from(std::move(*timeout), peer.tier, tiers);
  }
  if (!peer.prepared || !peer.prepared->producing) return {};
  if (!peer.prepared->compatible) {
    if (peer.prepared->receiving_above_level) {
      // The peer's answer does not allow what it receives now: it must move further down.
      state.preparing.reset();
      const auto lower = next_lower(prepared, tiers);
      if (!lower) return removal("negotiatedCodecUnavailable");
      Decision decision;
      decision.fate = Fate::Prepare;
      decision.tier = *lower;
      return decision;
    }
    return from(reject_preparation(state, prepared, now), peer.tier, tiers);
  }
  Decision decision;
  decision.fate = Fate::Switch;
  decision.tier = prepared;
  return decision;
}

}  // namespace

std::expected<Decision, std::string> decide(TierState& state, const PeerFacts& peer,
                                            const TierTable& tiers) {
  const TimePoint now = peer.evidence.now;
  const bool overflowed = peer.overflows.total() > state.overflows_seen.total();
  const bool rtx = peer.overflows.rtx > state.overflows_seen.rtx;
  state.overflows_seen = peer.overflows;
  const bool lower = peer.tier && next_lower(*peer.tier, tiers);
  // Nowhere lower to go: an overflowing queue is this peer's end.
  if (overflowed && !lower) return removal(rtx ? "rtxQueueLimit" : "pacingQueueLimit");
  if (state.preparing) return decide_prepared(state, peer, tiers, overflowed);
  if (overflowed) {
    // Down at once, before any hold or feedback count.
    if (auto judgement = judge_overflow(state, *peer.tier, tiers, peer.evidence))
      return from(std::move(*judgement), peer.tier, tiers);
  }
  if (!peer.connected) {
    if (now - peer.created_at > kNegotiationTimeout) return removal("negotiationTimeout");
    return Decision{};
  }
  if (!peer.paced || peer.feedback_events < kFeedbackBeforeDecisions || !peer.tier) return {};
  auto judgement = judge_bandwidth(state, *peer.tier, tiers, peer.evidence);
  if (!judgement) return std::unexpected(judgement.error());
  return from(std::move(*judgement), peer.tier, tiers);
}

}  // namespace publish
