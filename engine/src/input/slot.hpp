// The Slot: one input's newest decoded GL frame, its frame statistics and its audio hub.
#pragma once

#include <gst/gst.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/audio.hpp"
#include "gst/ref.hpp"

namespace input {

using Clock = std::chrono::steady_clock;
using Uint128 = unsigned __int128;

// Frame-to-frame interval bands: under 16, 25, 40, 60, 100 ms, and 100 ms or more.
inline constexpr std::array<uint64_t, 5> kIntervalBandLimitsMs = {16, 25, 40, 60, 100};

// Shared (std::shared_ptr) between the pool, the input's callbacks and frame readers;
// every field is guarded by `mutex`.
struct Slot {
  mutable std::mutex mutex;
  std::chrono::nanoseconds freeze_budget{0};
  std::optional<Clock::time_point> last_frame_at;
  Uint128 interval_total = 0;  // nanoseconds
  Uint128 interval_max = 0;    // nanoseconds
  std::array<uint64_t, 6> interval_histogram{};
  std::shared_ptr<audio::Audio> audio = std::make_shared<audio::Audio>();
  gst::MiniRef<GstSample> sample;
  uint64_t generation = 0;
  uint64_t frames = 0;
  bool continuous = false;
  bool failed = false;
  // The camera sends sound that this input does not take (continuous inputs): it is sunk.
  bool audio_discarded = false;
};

// Index into interval_histogram for an interval, by its whole milliseconds.
size_t interval_band(std::chrono::nanoseconds interval);

// Books a frame that arrived at `now` and makes it the slot's sample. The displaced
// sample is returned so that it is released after the slot's lock has been dropped.
[[nodiscard]] gst::MiniRef<GstSample> record_frame(Slot& slot, gst::MiniRef<GstSample> sample,
                                                   Clock::time_point now);

// The one freshness rule of a continuous input: a frame has arrived and its age at `now` is
// not greater than the slot's freeze budget. The caller holds the slot's mutex.
bool within_freeze_budget(const Slot& slot, Clock::time_point now);

}  // namespace input
