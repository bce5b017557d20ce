// Status objects of pool inputs and the pipeline diagnostics.
#include "pool/status.hpp"

#include <gst/video/video.h>

#include <functional>
#include <mutex>
#include <optional>

#include "gst/factory.hpp"
#include "gst/ref.hpp"
#include "media/memory.hpp"

namespace pool {

namespace {

using Json = nlohmann::json;

// Truncates rather than rounds: 1'999'999 ns reports as 1 ms.
uint64_t whole_ms(std::chrono::nanoseconds duration) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// An element without a factory name comes back as nullopt, which the status writes as JSON null.
std::optional<std::string> factory_name(GstElement* element) {
  std::string name = gst::factory_name(element);
  if (name.empty()) return std::nullopt;
  return name;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// No sample, no caps, or caps that do not parse as video all report a size of 0 by 0.
std::pair<int, int> sample_size(GstSample* sample) {
  GstCaps* caps = sample != nullptr ? gst_sample_get_caps(sample) : nullptr;
  GstVideoInfo info;
  if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) return {0, 0};
  return {GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info)};
}

// Calls `visit` for every element inside `bin`, at any depth; false when the iteration
// was disturbed by a change of the bin's children.
bool each_element(GstBin* bin, const std::function<void(GstElement*)>& visit) {
  // The item is reset after each visit so the next step can reuse it. On a resync the walk stops
  // instead of restarting, and the false result lets callers throw away counts that may be
  // partial.
  GstIterator* iterator = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  bool done = false;
  bool intact = true;
  while (!done) {
    switch (gst_iterator_next(iterator, &item)) {
      case GST_ITERATOR_OK:
        visit(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_DONE:
        done = true;
        break;
      case GST_ITERATOR_RESYNC:
      case GST_ITERATOR_ERROR:
        intact = false;
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(iterator);
  return intact;
}

// Maps the state to a fixed name; any value outside the five listed reports "Unknown".
const char* state_name(GstState state) {
  switch (state) {
    case GST_STATE_VOID_PENDING:
      return "VoidPending";
    case GST_STATE_NULL:
      return "Null";
    case GST_STATE_READY:
      return "Ready";
    case GST_STATE_PAUSED:
      return "Paused";
    case GST_STATE_PLAYING:
      return "Playing";
  }
  return "Unknown";
}

}  // namespace

// Sums the "stats" of every rtpjitterbuffer inside webrtcbin. Two jitter buffers with 3 and 1 lost
// packets give jitterBuffers 2 and packetsLost 4. A missing webrtcbin, a disturbed walk, any
// unreadable stats or no jitter buffer at all yields null instead of a partial figure.
Json receive_packet_counts(const Session& session) {
  if (!session.elements.webrtc) return nullptr;
  uint64_t buffers = 0;
  uint64_t lost = 0;
  uint64_t late = 0;
  bool readable = true;
  const bool intact =
      each_element(GST_BIN(session.elements.webrtc.get()), [&](GstElement* element) {
        if (!gst::made_by(element, "rtpjitterbuffer")) return;
        GstStructure* stats = nullptr;
        // The "stats" property hands out a structure copy that this caller must free, which
        // happens just below.
        g_object_get(element, "stats", &stats, nullptr);
        guint64 element_lost = 0;
        guint64 element_late = 0;
        if (stats == nullptr || !gst_structure_get_uint64(stats, "num-lost", &element_lost) ||
            !gst_structure_get_uint64(stats, "num-late", &element_late)) {
          readable = false;
        }
        if (stats != nullptr) gst_structure_free(stats);
        // The buffer is counted even when its stats were unreadable; the readable flag then nulls
        // the whole result.
        buffers += 1;
        lost += element_lost;
        late += element_late;
      });
  if (!intact || !readable || buffers == 0) return nullptr;
  return Json{{"jitterBuffers", buffers}, {"packetsLost", lost}, {"packetsLate", late}};
}

Json session_status(const std::string& source_id, const Session& session,
                    scene::MediaPath decoder_path, bool include_recovery,
                    input::Clock::time_point now) {
  GstElement* decoder = session.elements.decoder.get();
  const std::optional<std::string> factory = factory_name(decoder);
  Json status = {{"sourceId", source_id},
                 {"generation", session.generation},
                 {"sessionAgeMs", whole_ms(now - session.opened_at)},
                 {"failed", session.failed},
                 {"decoder", optional_text(factory)},
                 {"h264DecoderCompliance", optional_text(session.compliance)}};
  // The adapter value is written under both keys, so they always agree.
  const auto adapter = media::adapter_luid(decoder);
  status["decoderAdapterId"] = optional_text(adapter);
  status["decoderAdapterLuid"] = optional_text(adapter);

  // The slot lock covers every slot field read below, including the recovery block, so one status
  // is a consistent snapshot against the frame writer.
  std::lock_guard lock(session.slot->mutex);
  const input::Slot& slot = *session.slot;
  const bool within_budget = input::within_freeze_budget(slot, now);
  // Only continuous slots must stay within the freeze budget; a non-continuous slot keeps showing
  // its last frame however old it is.
  const bool fresh_enough = !slot.continuous || within_budget;
  // A failed session never reports a frame, even when a sample is still stored.
  const bool has_frame = !session.failed && slot.sample && fresh_enough;
  status["hasFrame"] = has_frame;
  status["continuous"] = slot.continuous;
  const audio::Counters counters = slot.audio->counters();
  status["audioPackets"] = counters.packets;
  status["audioDropped"] = counters.dropped;
  status["audioCodec"] = slot.audio->caps() ? Json("audio/opus") : Json(nullptr);
  status["audioDiscarded"] = slot.audio_discarded;
  status["frameWithinFreezeBudget"] = within_budget;
  status["frames"] = slot.frames;
  status["frameAgeMs"] =
      slot.last_frame_at ? Json(whole_ms(now - *slot.last_frame_at)) : Json(nullptr);
  const auto [width, height] = sample_size(slot.sample.get());
  status["width"] = width;
  status["height"] = height;
  // Hardware qualification needs a shown frame, at least one decoded frame, a decoder path other
  // than SoftwareGl, and a decoder with a factory name.
  status["hardwareQualified"] =
      has_frame && slot.frames > 0 && decoder_path != scene::MediaPath::SoftwareGl && factory;
  status["memory"] = slot.frames > 0 ? Json("GLMemory/RGBA") : Json(nullptr);
  if (include_recovery) {
    // The maximum interval is divided by 1'000'000 and truncated, so 150'400'000 reports as 150.
    const uint64_t max_gap_ms = static_cast<uint64_t>(slot.interval_max / 1'000'000);
    // The last histogram bucket is the one reported as gaps of at least 100 ms, and a maximum gap
    // exists only once two frames have arrived.
    status["recovery"] = {{"decodedGapsAtLeast100Ms", slot.interval_histogram.back()},
                          {"maxDecodedGapMs", slot.frames >= 2 ? Json(max_gap_ms) : Json(nullptr)},
                          {"rtp", receive_packet_counts(session)}};
  }
  return status;
}

// Walks the whole pipeline, counting video decoders and recording each video encoder's factory and
// current state. A disturbed walk is not checked here, so the lists cover only the elements
// visited.
Json pipeline_diagnostics(GstElement* pipeline, size_t active_inputs, size_t cached_inputs) {
  Json encoders = Json::array();
  uint64_t decoders = 0;
  each_element(GST_BIN(pipeline), [&](GstElement* element) {
    if (gst::has_klass(element, "Encoder", "Video")) {
      GstState state = GST_STATE_VOID_PENDING;
      // A zero timeout returns the element's current state at once rather than waiting for a state
      // change in progress.
      gst_element_get_state(element, &state, nullptr, 0);
      encoders.push_back(
          {{"factory", factory_name(element).value_or("")}, {"state", state_name(state)}});
    }
    if (gst::has_klass(element, "Decoder", "Video")) decoders += 1;
  });
  return Json{{"activeInputs", active_inputs},
              {"cachedInputs", cached_inputs},
              {"encoderElements", std::move(encoders)},
              {"decoderElements", decoders}};
}

}  // namespace pool
