// Main-frame submission: once per main-loop iteration, the newest main source frame is
// stamped with the scene revision and pushed into `main_frames`, paced by the output rate.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cadence/state.hpp"
#include "gst/ref.hpp"
#include "input/slot.hpp"

namespace pool {
struct SlotMap;
}

namespace cadence {

// Takes every scaler's sink-pad stream lock (in order), so that no buffer is inside a
// scaler; takes passthrough scalers out of passthrough and asks them to renegotiate their
// source side; runs `apply`; then releases the locks in the same order.
template <typename Apply>
void with_scalers_locked(const std::vector<gst::Ref<GstElement>>& scalers, Apply&& apply);

void take_out_of_passthrough(GstElement* scaler);

struct SubmissionStats {
  uint64_t submissions = 0;
  std::chrono::nanoseconds copy_total{0};
  std::chrono::nanoseconds push_total{0};
  uint64_t coalesced = 0;
  uint64_t stamped_in_place = 0;  // submissions that pushed the slot's own buffer
};

class Submission {
 public:
  struct Inputs {
    gst::Ref<GstElement> pipeline;
    gst::Ref<GstElement> appsrc;  // `main_frames`
    std::vector<gst::Ref<GstElement>> scalers;
    std::shared_ptr<SceneState> scene_state;
    std::shared_ptr<input::Slot> main_slot;
    std::shared_ptr<input::Slot> pip_slot;
    uint32_t fps = 30;
    // With assigned inputs: the pool's slots and the black frame shown without a main source.
    std::shared_ptr<pool::SlotMap> slots;
    std::shared_ptr<input::Slot> placeholder;
  };

  Submission(Inputs inputs, Clock::time_point loop_start);

  // One iteration's submission decision; an error ends the run.
  std::expected<void, std::string> step(Clock::time_point now);

  // When step must run again even if nothing wakes the loop: the next due time while a
  // newer frame waits for it, else the once-per-second resubmission; max() before any push
  // with no frame waiting. A new frame or a drained `main_frames` wakes the loop itself.
  Clock::time_point deadline() const;

  const SubmissionStats& stats() const { return stats_; }
  // Releases the remembered caps and frames (before the pipeline goes away).
  void reset() {
    submitted_caps_.reset();
    in_flight_.clear();
  }

 private:
  struct Pick {
    gst::MiniRef<GstSample> sample;
    uint64_t sequence = 0;
    std::shared_ptr<input::Slot> slot;  // where the sample came from
    std::string source;                 // which source that is, to notice a change
  };
  std::expected<std::optional<Pick>, std::string> pick(
      bool swap, const std::optional<composition::Assignment>& assignment) const;
  std::optional<Pick> pick_scene_input(bool swap) const;
  std::expected<std::optional<Pick>, std::string> pick_assigned(
      const composition::Assignment& assignment) const;
  std::expected<void, std::string> renegotiate(GstSample* sample);
  void retain(const gst::MiniRef<GstSample>& sample);
  std::expected<void, std::string> push(input::Slot& slot, gst::MiniRef<GstSample> sample,
                                        uint64_t revision);

  Inputs inputs_;
  std::chrono::nanoseconds interval_;
  Clock::time_point next_due_;
  std::optional<Clock::time_point> last_push_;
  uint64_t last_sequence_ = 0;
  bool waiting_for_due_ = false;  // the last step left a newer frame for the next due time
  std::optional<std::string> previous_source_;
  gst::MiniRef<GstCaps> submitted_caps_;
  static constexpr size_t kRetainedFrames = 3;  // the newest push and the two before it
  std::deque<gst::MiniRef<GstSample>> in_flight_;
  SubmissionStats stats_;
};

// ---- template body ----

template <typename Apply>
void with_scalers_locked(const std::vector<gst::Ref<GstElement>>& scalers, Apply&& apply) {
  std::vector<gst::Ref<GstPad>> pads;
  for (const auto& scaler : scalers) {
    auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(scaler.get(), "sink"));
    if (pad) {
      GST_PAD_STREAM_LOCK(pad.get());
      pads.push_back(std::move(pad));
    }
  }
  for (const auto& scaler : scalers) take_out_of_passthrough(scaler.get());
  apply();
  for (const auto& pad : pads) GST_PAD_STREAM_UNLOCK(pad.get());
}

}  // namespace cadence
