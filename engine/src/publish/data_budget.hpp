// A viewer's allowance of data-channel events: how many of its messages may become events,
// how many sit in the event queue at once, and when a steady excess counts as a flood.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace publish {

using BudgetTime = std::chrono::steady_clock::time_point;

// One peer's data-event budget, shared by its data channels' callbacks (streaming threads,
// which spend it) and the main loop (which reads its counters).
class DataBudget {
 public:
  // A token bucket: a steady rate well above what a person's input produces, with a second
  // of it as the burst.
  static constexpr double kPerSecond = 250;
  static constexpr double kBurst = 250;

  // Spends one event's worth at `now`; false when the budget is spent, which counts the
  // event as dropped over the rate.
  bool spend(BudgetTime now);

  // This peer's data events waiting in the event queue; changed under the queue's lock.
  std::atomic<uint32_t> queued{0};
  // Data events dropped, for whatever cause (over the rate, or no room in the queue).
  std::atomic<uint64_t> dropped{0};
  // Of those, the ones over the rate: the evidence of a flood.
  std::atomic<uint64_t> over_rate{0};

 private:
  std::mutex mutex_;
  double tokens_ = kBurst;
  std::optional<BudgetTime> refilled_;
};

// Main loop: decides from a budget's over-rate count when a peer has been flooding long
// enough to be closed.
class FloodWatch {
 public:
  // A pause of this long without an excess ends a flood.
  static constexpr std::chrono::seconds kQuiet{1};
  // A flood that lasts this long closes the peer.
  static constexpr std::chrono::seconds kLimit{3};

  // Notes the over-rate count read at `now`; true once excess has been seen without a pause
  // of kQuiet for at least kLimit.
  bool flooded(uint64_t over_rate, BudgetTime now);

 private:
  uint64_t seen_ = 0;
  std::optional<BudgetTime> since_;
  BudgetTime last_{};
};

}  // namespace publish
