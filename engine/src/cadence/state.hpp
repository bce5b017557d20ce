// Records shared between the main loop, the `scene` element's draw callback and the
// streaming-thread probes and callbacks of the composed stream.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "composition/assignment.hpp"
#include "gst/ref.hpp"
#include "scene/scene.hpp"

namespace cadence {

using Clock = std::chrono::steady_clock;

// The reference caps name under which each submitted frame carries its scene revision.
inline constexpr const char* kRevisionCapsName = "timestamp/x-native-scene-revision";
gst::MiniRef<GstCaps> revision_caps();

// The scene that new frames are drawn with, the previous one, the revision gate and the
// render statistics. Guarded by `mutex`; held only for copies and counter updates.
struct SceneState {
  explicit SceneState(const scene::Scene& launch)
      : current(launch), previous(launch), rate_window_start(Clock::now()) {}

  std::mutex mutex;
  scene::Scene current;
  scene::Scene previous;
  // With assigned inputs the composition of new frames and the one drawn with `previous`;
  // absent in runtimes whose inputs are not assigned.
  std::optional<composition::Assignment> current_assignment;
  std::optional<composition::Assignment> previous_assignment;
  Clock::time_point rate_window_start;
  std::optional<Clock::time_point> last_render;
  std::optional<nlohmann::json> device;
  uint64_t revision = 0;
  uint64_t rendered_revision = 0;
  uint64_t frames_rendered = 0;
  uint64_t coalesced_main_frames = 0;
  uint64_t rate_window_count = 0;
  double output_fps = 0;
  int32_t rendered_width = 0;
  int32_t rendered_height = 0;
  bool swap_sources = false;
};

// Wall time from the `scale` input to the encoder input.
struct ScaleTiming {
  std::mutex mutex;
  std::optional<Clock::time_point> start;
  uint64_t count = 0;
  std::chrono::nanoseconds total{0};
};

// At most this many frames may be inside the local encoder at once.
inline constexpr size_t kEncoderDepth = 16;

// Wall time from the encoder input to the encoded access unit.
struct EncodeTiming {
  std::mutex mutex;
  std::deque<Clock::time_point> pending;
  uint64_t count = 0;
  Clock::duration total{};
  std::optional<Clock::time_point> last_output;
};

// The revision carried by the frame that `scene` draws next, set by its input probe.
using RevisionCell = std::atomic<uint64_t>;

}  // namespace cadence
