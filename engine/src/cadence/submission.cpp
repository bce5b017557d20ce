// Main-frame submission with coalescing, once-per-second resubmission, caps renegotiation
// and next-due stepping.
#include "cadence/submission.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasetransform.h>

#include <cstdio>

#include <fmt/format.h>

#include "pool/pool.hpp"

namespace cadence {

void take_out_of_passthrough(GstElement* scaler) {
  if (!GST_IS_BASE_TRANSFORM(scaler)) return;
  auto* transform = GST_BASE_TRANSFORM(scaler);
  if (gst_base_transform_is_passthrough(transform)) {
    gst_base_transform_set_passthrough(transform, FALSE);
    gst_base_transform_reconfigure_src(transform);
  }
}

Submission::Submission(Inputs inputs, Clock::time_point loop_start)
    : inputs_(std::move(inputs)),
      interval_(std::chrono::nanoseconds(1'000'000'000LL / std::max<uint32_t>(inputs_.fps, 1))),
      next_due_(loop_start) {}

std::optional<Submission::Pick> Submission::pick_scene_input(bool swap) const {
  const auto& main = swap ? inputs_.pip_slot : inputs_.main_slot;
  const auto& other = swap ? inputs_.main_slot : inputs_.pip_slot;
  Pick picked;
  {
    std::lock_guard lock(main->mutex);
    if (!main->sample) return std::nullopt;
    picked.sample = main->sample;
    picked.sequence = main->frames;
  }
  // The draw callback needs the picture-in-picture frame as well.
  {
    std::lock_guard lock(other->mutex);
    if (!other->sample) return std::nullopt;
  }
  picked.slot = main;
  picked.source = swap ? "pip" : "main";
  return picked;
}

// The main source's newest usable frame, or the placeholder's black frame when the
// composition has none to show.
std::expected<std::optional<Submission::Pick>, std::string> Submission::pick_assigned(
    const composition::Assignment& assignment) const {
  if (inputs_.slots) {
    std::lock_guard lock(inputs_.slots->mutex);
    auto snapshot = assignment.snapshot_locked(inputs_.slots->slots, input::Clock::now());
    if (snapshot.main_sample) {
      Pick picked;
      picked.sample = std::move(snapshot.main_sample);
      picked.sequence = snapshot.main_frame_number;
      picked.slot = inputs_.slots->slots.at(*assignment.main_source_id);
      picked.source = "source " + *assignment.main_source_id;
      return picked;
    }
  }
  if (!inputs_.placeholder) return std::unexpected("assigned runtime placeholder is absent");
  Pick picked;
  {
    std::lock_guard lock(inputs_.placeholder->mutex);
    if (!inputs_.placeholder->sample) return std::optional<Pick>();
    picked.sample = inputs_.placeholder->sample;
    picked.sequence = inputs_.placeholder->frames;
  }
  picked.slot = inputs_.placeholder;
  picked.source = "placeholder";
  return picked;
}

std::expected<std::optional<Submission::Pick>, std::string> Submission::pick(
    bool swap, const std::optional<composition::Assignment>& assignment) const {
  if (assignment) return pick_assigned(*assignment);
  return pick_scene_input(swap);
}

std::expected<void, std::string> Submission::step(Clock::time_point now) {
  bool swap = false;
  uint64_t revision = 0;
  std::optional<composition::Assignment> assignment;
  {
    std::lock_guard lock(inputs_.scene_state->mutex);
    swap = inputs_.scene_state->swap_sources;
    revision = inputs_.scene_state->revision;
    assignment = inputs_.scene_state->current_assignment;
    inputs_.scene_state->coalesced_main_frames = stats_.coalesced;
  }

  waiting_for_due_ = false;
  auto picked = pick(swap, assignment);
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return {};
  Pick& chosen = **picked;
  // A new main source (a swap, another assigned source, the placeholder) starts counting
  // from its current frame: its earlier frames were never ours to submit, so they are not
  // coalesced, and its first frame is submitted whatever its number.
  if (previous_source_ && *previous_source_ != chosen.source)
    last_sequence_ = chosen.sequence > 0 ? chosen.sequence - 1 : 0;
  previous_source_ = chosen.source;
  const bool resubmit_due = last_push_ && now - *last_push_ >= std::chrono::seconds(1);
  if ((chosen.sequence == last_sequence_ || now < next_due_) && !resubmit_due) {
    waiting_for_due_ = chosen.sequence != last_sequence_;
    return {};
  }
  // A frame pushed while `main_frames` still queues one would make the leaky queue drop
  // a frame that was already made; the newest frame waits in its slot instead.
  if (gst_app_src_get_current_level_buffers(GST_APP_SRC(inputs_.appsrc.get())) > 0) return {};

  if (auto renegotiated = renegotiate(chosen.sample.get()); !renegotiated) return renegotiated;
  if (chosen.sequence > last_sequence_ + 1)
    stats_.coalesced += chosen.sequence - last_sequence_ - 1;
  if (auto pushed = push(*chosen.slot, std::move(chosen.sample), revision); !pushed) {
    return pushed;
  }
  last_push_ = now;
  last_sequence_ = chosen.sequence;
  while (next_due_ <= now) next_due_ += interval_;
  return {};
}

Clock::time_point Submission::deadline() const {
  auto deadline = last_push_ ? *last_push_ + std::chrono::seconds(1) : Clock::time_point::max();
  if (waiting_for_due_) deadline = std::min(deadline, next_due_);
  return deadline;
}

std::expected<void, std::string> Submission::renegotiate(GstSample* sample) {
  GstCaps* source_caps = gst_sample_get_caps(sample);
  if (source_caps == nullptr) return std::unexpected("main caps missing");
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_copy(source_caps));
  // The submitted stream claims the output rate: `cadence` (drop-only) cannot turn a
  // variable rate (0/1) into the fixed rate that `scene_input` demands, and the pacing
  // here already keeps submissions at or below that rate.
  if (gst_caps_get_size(caps.get()) > 0) {
    gst_structure_set(gst_caps_get_structure(caps.get(), 0), "framerate", GST_TYPE_FRACTION,
                      static_cast<int>(inputs_.fps), 1, nullptr);
  }
  if (submitted_caps_ && gst_caps_is_equal(submitted_caps_.get(), caps.get())) return {};
  gst::CString text(gst_caps_to_string(caps.get()));
  fmt::print(stderr, "Main handoff caps: {}\n", gst::to_string(text.get()));
  with_scalers_locked(inputs_.scalers,
                      [&] { gst_app_src_set_caps(GST_APP_SRC(inputs_.appsrc.get()), caps.get()); });
  submitted_caps_ = std::move(caps);
  return {};
}

namespace {

gboolean drop_revision_meta(GstBuffer*, GstMeta** meta, gpointer reference) {
  if ((*meta)->info->api == GST_REFERENCE_TIMESTAMP_META_API_TYPE &&
      gst_caps_is_equal(reinterpret_cast<GstReferenceTimestampMeta*>(*meta)->reference,
                        static_cast<GstCaps*>(reference))) {
    *meta = nullptr;  // removes it
  }
  return TRUE;
}

void stamp(GstBuffer* buffer, uint64_t revision, GstClockTime running) {
  auto reference = revision_caps();
  gst_buffer_foreach_meta(buffer, drop_revision_meta, reference.get());
  gst_buffer_add_reference_timestamp_meta(buffer, reference.get(), revision, GST_CLOCK_TIME_NONE);
  GST_BUFFER_PTS(buffer) = running;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
}

}  // namespace

// `cadence` copies a frame that its slot still holds (its in-place step needs a writable
// buffer) and keeps that copy, sharing the frame's memory, until the next frame reaches
// it. Were the slot to let go of the frame first, its pool would find the memory shared
// and throw the buffer away; so the frame stays held here until two later frames have
// been pushed, by which time `cadence` has moved on from it.
void Submission::retain(const gst::MiniRef<GstSample>& sample) {
  in_flight_.push_back(sample);
  if (in_flight_.size() > kRetainedFrames) in_flight_.pop_front();
}

// The slot's own buffer is stamped and pushed whenever the slot and this submission are
// its only holders: a copy would share its GL memory, and the decoder's pool throws away
// (and reallocates) any buffer whose memory is still shared when it comes back. A buffer
// that someone else still holds (a frame in flight, a PiP draw) is copied as before.
std::expected<void, std::string> Submission::push(input::Slot& slot, gst::MiniRef<GstSample> sample,
                                                  uint64_t revision) {
  const auto copy_start = Clock::now();
  if (gst_sample_get_buffer(sample.get()) == nullptr) return std::unexpected("main buffer missing");
  const GstClockTime running = gst_element_get_current_running_time(inputs_.pipeline.get());
  if (!GST_CLOCK_TIME_IS_VALID(running)) return std::unexpected("pipeline clock unavailable");
  gst::MiniRef<GstBuffer> buffer;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.sample.get() == sample.get()) {
      // With this reference dropped, the buffer is writable exactly when the slot's sample
      // is its only holder and nobody else holds that sample; the lock keeps it so.
      GstBuffer* held = gst_sample_get_buffer(sample.get());
      sample = {};
      if (gst_buffer_is_writable(held)) {
        stamp(held, revision, running);
        buffer = gst::MiniRef<GstBuffer>::borrow(held);
        stats_.stamped_in_place += 1;
        retain(slot.sample);
      } else {
        sample = slot.sample;
      }
    }
  }
  if (!buffer) {
    // The copy waits for the source's GL fence; only the rare shared frame pays it. It
    // shares the frame's memory as well, so the frame is held as long.
    buffer = gst::MiniRef<GstBuffer>::adopt(gst_buffer_copy(gst_sample_get_buffer(sample.get())));
    stamp(buffer.get(), revision, running);
    retain(sample);
  }
  sample = {};
  const auto push_start = Clock::now();
  stats_.copy_total += push_start - copy_start;

  const GstFlowReturn flow =
      gst_app_src_push_buffer(GST_APP_SRC(inputs_.appsrc.get()), buffer.release());
  if (flow != GST_FLOW_OK) {
    return std::unexpected(fmt::format("main frame push refused: {}", gst_flow_get_name(flow)));
  }
  stats_.push_total += Clock::now() - push_start;
  stats_.submissions += 1;
  return {};
}

}  // namespace cadence
