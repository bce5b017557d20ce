// Admission of peer.create requests: the limits, the re-admission cool-down and retry
// window after failure closes, the bounded history and its generation watermarks. Pure
// bookkeeping on the main loop; time is passed in so that it can be tested.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "publish/commands.hpp"

namespace publish {

using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr size_t kMaxPeers = 8;  // live plus pending
inline constexpr size_t kMaxHistory = 128;
inline constexpr std::chrono::seconds kCooldown{2};
inline constexpr std::chrono::seconds kRetryWindow{30};
inline constexpr size_t kRetriesPerWindow = 2;
inline constexpr std::string_view kWhipClientId = "local-whip";

struct Admission {
  std::deque<TimePoint> attempts;  // recent re-admissions after a failure close
  std::optional<TimePoint> closed_at;
  uint64_t generation = 0;  // the highest accepted
};

// Whether a removal reason marks the client's failure close (cool-down and retry window).
bool is_failure_reason(std::string_view reason);

// Who holds a seat now: a clientId that is live or pending, and how many there are.
struct Occupancy {
  std::function<bool(const std::string&)> holds;
  size_t count = 0;
};

class AdmissionBook {
 public:
  // Steps of admission up to and including the history entry: nullopt when the request is
  // admitted (its generation is now recorded), a response object {"ignored": true, ...}
  // when it is ignored, or the command's error.
  std::expected<std::optional<nlohmann::json>, std::string> admit(
      const Create& create, const std::set<Tier>& configured_tiers, const Occupancy& occupancy,
      TimePoint now);

  // A failure close of a live client: starts its cool-down.
  void mark_failure(const std::string& client_id, TimePoint now);

  bool has(const std::string& client_id) const { return entries_.contains(client_id); }
  const std::map<std::string, Admission>& entries() const { return entries_; }
  // Index 0 for ordinary clients, 1 for the local WHIP probe.
  const std::array<uint64_t, 2>& retired() const { return retired_; }

 private:
  std::expected<void, std::string> evict(const Occupancy& occupancy, TimePoint now);

  std::map<std::string, Admission> entries_;
  std::array<uint64_t, 2> retired_{0, 0};
};

}  // namespace publish
