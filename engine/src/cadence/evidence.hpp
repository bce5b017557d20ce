// When a run has produced render/encode evidence, when it has failed to, and when a
// probe's duration (counted from the evidence) is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cadence/state.hpp"

namespace cadence {

inline constexpr std::chrono::seconds kEvidenceDeadline{12};

// The counts at the moment evidence became ready; the steady-phase line subtracts them.
struct Baselines {
  uint64_t main = 0;
  uint64_t pip = 0;
  uint64_t encoded = 0;
  uint64_t coalesced = 0;
};

class Evidence {
 public:
  enum class Step {
    Waiting,      // no evidence yet, deadline not passed
    BecameReady,  // evidence arrived in this check (print the line, tell the publisher)
    Running,      // ready, duration not over (or unbounded)
    Finished,     // ready and the duration has elapsed: leave the loop normally
  };

  Evidence(Clock::time_point loop_start, uint64_t duration_seconds)
      : loop_start_(loop_start), duration_seconds_(duration_seconds) {}

  // Evidence is ready once an access unit was encoded and, with a publisher, its local
  // fan-out is ready. Before that, more than 12 seconds since the loop start fail.
  std::expected<Step, std::string> check(Clock::time_point now, uint64_t encoded,
                                         bool publisher_ready);

  std::optional<Clock::time_point> ready_at() const { return ready_at_; }
  // Seconds from the loop start to readiness (only meaningful once ready).
  double ready_after_seconds() const;
  // Seconds since readiness, 0 when never ready.
  double steady_seconds(Clock::time_point now) const;

 private:
  Clock::time_point loop_start_;
  uint64_t duration_seconds_;
  std::optional<Clock::time_point> ready_at_;
};

}  // namespace cadence
