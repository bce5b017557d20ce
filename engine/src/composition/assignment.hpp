// The composition an assigned-input runtime draws: which native input fills the output,
// which ones sit over it as pictures-in-picture, and the per-source report built from the
// input slots for every drawn frame, status request and commit.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gst/ref.hpp"
#include "input/slot.hpp"
#include "json/value.hpp"
#include "scene/scene.hpp"

namespace pool {
struct SlotMap;
}

namespace composition {

// Top-left corner (fractions of the output size) and width (fraction of the output width).
struct Position {
  double x = 0;
  double y = 0;
  double scale = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Pip {
  std::string source_id;
  Position position;
  friend bool operator==(const Pip&, const Pip&) = default;
};

// The source ids and slots a snapshot reads: the pool's map, read under its lock.
using Slots = std::map<std::string, std::shared_ptr<input::Slot>>;

struct PipFrame {
  std::string source_id;
  gst::MiniRef<GstSample> sample;
  Position position;
  uint32_t width = 0;
  uint32_t height = 0;
};

// What the assigned sources hold at one instant; samples are references of their own.
struct Snapshot {
  std::vector<PipFrame> pips;
  nlohmann::json sources = nlohmann::json::array();
  gst::MiniRef<GstSample> main_sample;
  uint64_t main_frame_number = 0;
};

struct Assignment {
  uint64_t generation = 0;
  uint64_t revision = 0;
  std::optional<std::string> main_source_id;
  std::vector<Pip> pip;
  bool media_demand = false;
  std::map<std::string, uint64_t> input_generations;

  // The empty assignment a runtime with assigned inputs starts with.
  static Assignment empty(uint64_t runtime_generation);
  static std::expected<Assignment, std::string> parse(const json::Value& args);
  nlohmann::json to_json() const;

  // Checks against the slots (the pool's map is locked for the call), the runtime
  // generation and the revision of the assignment now applied.
  std::expected<void, std::string> validate(pool::SlotMap& slots, uint64_t runtime_generation,
                                            uint64_t applied_revision) const;
  Snapshot snapshot(pool::SlotMap& slots) const;

  // The same on a map whose lock the caller holds.
  // `now` is the instant frame ages are measured against.
  std::expected<void, std::string> validate_locked(const Slots& slots, uint64_t runtime_generation,
                                                   uint64_t applied_revision,
                                                   input::Clock::time_point now) const;
  Snapshot snapshot_locked(const Slots& slots, input::Clock::time_point now) const;

  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// The pixel rectangle of a PiP of a w × h source on a W × H output.
scene::Rect place_pip(const Position& position, uint32_t source_width, uint32_t source_height,
                      int32_t output_width, int32_t output_height);

}  // namespace composition
