// Frame bookkeeping of a Slot.
#include "input/slot.hpp"

#include <algorithm>
#include <utility>

#include "wake/wake.hpp"

namespace input {

size_t interval_band(std::chrono::nanoseconds interval) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  size_t band = 0;
  while (band < kIntervalBandLimitsMs.size() && ms >= 0 &&
         static_cast<uint64_t>(ms) >= kIntervalBandLimitsMs[band]) {
    band += 1;
  }
  return band;
}

gst::MiniRef<GstSample> record_frame(Slot& slot, gst::MiniRef<GstSample> sample,
                                     Clock::time_point now) {
  std::lock_guard lock(slot.mutex);
  if (slot.last_frame_at) {
    // The monotonic clock never runs backwards; clamp anyway so a caller's odd instant
    // cannot wrap the unsigned sums.
    const auto interval = std::max(now - *slot.last_frame_at, Clock::duration::zero());
    const auto nanos = static_cast<Uint128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count());
    slot.interval_total += nanos;
    slot.interval_max = std::max(slot.interval_max, nanos);
    slot.interval_histogram[interval_band(interval)] += 1;
  }
  slot.last_frame_at = now;
  slot.frames += 1;
  // A new frame may be the main source's next submission.
  wake::post();
  return std::exchange(slot.sample, std::move(sample));
}

bool within_freeze_budget(const Slot& slot, Clock::time_point now) {
  return slot.last_frame_at && now - *slot.last_frame_at <= slot.freeze_budget;
}

}  // namespace input
