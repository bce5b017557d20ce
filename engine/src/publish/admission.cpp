// Admission arithmetic: what a peer.create may do given the history and the seats taken.
#include "publish/admission.hpp"

namespace publish {

namespace {

// The reply for a request that is ignored rather than refused. Callers may add fields to it, as
// the cool-down case adds retryAfterMs.
nlohmann::json ignored(std::string_view reason) {
  return {{"ignored", true}, {"reason", reason}};
}

}  // namespace

// Only these five reasons count as failure closes. Any other string, including an empty one,
// returns false.
bool is_failure_reason(std::string_view reason) {
  return reason == "rtxQueueLimit" || reason == "pacingQueueLimit" ||
         reason == "tierSwitchTimeout" || reason == "insufficientBandwidth" ||
         reason == "dataChannelFlood";
}

// Malformed or impossible requests come back as errors and are checked first. Replays and
// over-eager retries come back as an "ignored" object instead. When a request gets past every
// check, its generation is written into the history before nullopt is returned.
std::expected<std::optional<nlohmann::json>, std::string> AdmissionBook::admit(
    const Create& create, const std::set<Tier>& configured_tiers, const Occupancy& occupancy,
    TimePoint now) {
  if (create.whip && (create.relay_only || create.ordered_input || create.stun_server ||
                      !create.turn_servers.empty())) {
    return std::unexpected("WHIP probe requires local ICE and no input data lane");
  }
  // Generation 0 is refused, so the 0 in a freshly created history entry is always below any
  // generation that is accepted.
  if (create.client_id.empty() || create.client_id.size() > kMaxClientIdBytes ||
      create.generation == 0) {
    return std::unexpected("explicit peer identity/generation required");
  }
  // High is always allowed even when it is not configured, and a WHIP probe skips the tier check
  // entirely.
  if (!create.whip && create.max_tier != Tier::High &&
      !configured_tiers.contains(create.max_tier)) {
    return std::unexpected("requested remote tier is unavailable");
  }
  // A clientId that already holds a seat may be re-created at the limit. With 8 seats taken, only
  // a new clientId is refused.
  if (!occupancy.holds(create.client_id) && occupancy.count >= kMaxPeers) {
    return std::unexpected("native peer resource limit reached");
  }
  // The watermark holds the highest generation evicted for that kind of client. A replay of an
  // evicted generation is therefore still ignored, even though its history entry is gone.
  if (create.generation <= retired_[create.whip ? 1 : 0]) return ignored("retiredPeerGeneration");
  // Eviction happens only when the history is full and this clientId would need a new entry. If
  // nothing can be evicted, the command fails.
  if (!entries_.contains(create.client_id) && entries_.size() >= kMaxHistory) {
    if (auto evicted = evict(occupancy, now); !evicted) return std::unexpected(evicted.error());
  }
  Admission& entry = entries_[create.client_id];
  // Duplicates and older generations are ignored. For example, an entry at 5 ignores a create with
  // generation 5. The cool-down and retry-limit replies also leave the generation unchanged, so
  // the same generation may try again later.
  if (entry.generation >= create.generation) return ignored("stalePeerGeneration");
  // closed_at is never cleared here. Every later create of a client that had a failure close stays
  // subject to the retry window.
  if (entry.closed_at) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *entry.closed_at);
    // For example, a failure close 500 ms ago gives retryAfterMs 2000 - 500 = 1500.
    if (elapsed < kCooldown) {
      auto response = ignored("peerCooldown");
      response["retryAfterMs"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(kCooldown).count() -
          elapsed.count();
      return response;
    }
    // Attempts older than kRetryWindow are dropped from the front, so the deque holds only
    // re-admissions from the last 30 s.
    while (!entry.attempts.empty() && now - entry.attempts.front() > kRetryWindow) {
      entry.attempts.pop_front();
    }
    // At most two re-admissions after failure are allowed per 30 s. A third within that window is
    // ignored and is not recorded.
    if (entry.attempts.size() >= kRetriesPerWindow) return ignored("peerRetryLimit");
    entry.attempts.push_back(now);
  }
  entry.generation = create.generation;
  return std::nullopt;
}

// Evicts the entry with the lowest generation among those that neither hold a seat nor had a
// failure close within the retry window. This keeps cool-down and retry state alive while it still
// matters.
std::expected<void, std::string> AdmissionBook::evict(const Occupancy& occupancy, TimePoint now) {
  auto chosen = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Admission& entry = it->second;
    if (occupancy.holds(it->first)) continue;
    if (entry.closed_at && now - *entry.closed_at <= kRetryWindow) continue;
    // Strictly lower wins, so the first in clientId order is kept on a tie.
    if (chosen == entries_.end() || entry.generation < chosen->second.generation) chosen = it;
  }
  if (chosen == entries_.end()) return std::unexpected("native peer admission history is busy");
  // Taking the max keeps the watermark from ever falling. Without the raise, a request carrying an
  // evicted generation would be admitted again under a fresh entry.
  uint64_t& watermark = retired_[chosen->first == kWhipClientId ? 1 : 0];
  watermark = std::max(watermark, chosen->second.generation);
  entries_.erase(chosen);
  return {};
}

// operator[] creates an entry at generation 0 for an unknown client. A repeated failure overwrites
// closed_at, which restarts the cool-down.
void AdmissionBook::mark_failure(const std::string& client_id, TimePoint now) {
  entries_[client_id].closed_at = now;
}

}  // namespace publish
