// One open input of the pool: its elements, slot, signal queue and negotiation state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/queue.hpp"
#include "gst/failure.hpp"
#include "input/graph.hpp"
#include "input/slot.hpp"
#include "pool/connection.hpp"
#include "pool/signal.hpp"

namespace pool {

inline constexpr size_t kEarlyIceCapacity = 64;
inline constexpr size_t kSignalsPerTick = 64;

struct Session {
  std::unique_ptr<Connection> client;
  SharedSink sink;  // the callbacks' end
  control::Receiver<Signal> signals;
  std::shared_ptr<WorkerCell> worker;  // "vessor" inputs, until the worker delivered
  std::vector<std::pair<uint32_t, std::string>> early_ice;
  input::Clock::time_point opened_at;
  std::chrono::nanoseconds freeze_budget{0};
  input::Elements elements;
  std::shared_ptr<input::Slot> slot;
  gst::SharedFailure failure;
  std::shared_ptr<std::atomic<bool>> overflow;
  std::optional<std::string> compliance;
  // The signalling client's own text when its tick failed, reported beside the fixed reason.
  std::optional<std::string> failure_detail;
  uint64_t generation = 0;
  bool remote_set = false;
  bool failed = false;
};

}  // namespace pool
