// The scene control commands: dispatch by name, the scene, composition and output changes
// under revision gating, their status reports, and the renegotiation after a size change.
//
// Lock order: the scene state, then inside it the encode timing or the pool's slot map and
// one slot at a time. The pool, the writer, the overlay and each scene slot are taken
// alone. The scalers' stream locks are never taken while the scene state is held: a frame
// inside the scalers holds them until the draw callback, which needs the scene state, has
// drawn it.
#include "scene_control/scene_control.hpp"

#include <gst/base/gstbasetransform.h>

#include <limits>

#include <fmt/format.h>

#include "cadence/submission.hpp"
#include "gst/element.hpp"
#include "gst/factory.hpp"
#include "json/read.hpp"
#include "media/media_path.hpp"
#include "media/memory.hpp"
#include "pool/pool.hpp"
#include "scene/read.hpp"
#include "scene/validate.hpp"
#include "snapshot/writer.hpp"

namespace scene_control {

namespace {

using Json = nlohmann::json;

// The largest revision a frame can carry: revisions travel as clock times, in which
// 18446744073709551615 means "none".
constexpr uint64_t kLargestRevision = std::numeric_limits<uint64_t>::max() - 1;

// The arguments of "scene.update". The two visibility flags are optional, so a request that omits
// them makes the layer visible; every other member must be present.
struct SceneUpdate {
  uint64_t revision = 0;
  bool swap_sources = false;
  int32_t width = 0;
  int32_t height = 0;
  scene::Rect pip_rect;
  bool pip_visible = true;
  bool main_visible = true;
  scene::Rect model_rect;
  scene::Rect logo_rect;
  scene::Rect text_rect;
  std::array<float, 4> quaternion{};
};

// Each field binds a key to a member of `update`, which is declared first so it outlives `fields`.
// `read_struct` fills the members in place, and its first failure becomes the returned message.
std::expected<SceneUpdate, std::string> read_scene_update(const json::Value& args) {
  SceneUpdate update;
  // Required keys are declared in the order in which a missing one is reported.
  const json::Field fields[] = {
      json::required("revision", update.revision),
      json::required("swap_sources", update.swap_sources),
      json::required("width", update.width),
      json::required("height", update.height),
      json::required("pip_rect", update.pip_rect),
      json::optional("pip_visible", update.pip_visible),
      json::optional("main_visible", update.main_visible),
      json::required("model_rect", update.model_rect),
      json::required("logo_rect", update.logo_rect),
      json::required("text_rect", update.text_rect),
      json::required("quaternion", update.quaternion),
  };
  if (auto ok = json::read_struct(args, "struct SceneUpdate", fields); !ok)
    return std::unexpected(ok.error().to_string());
  return update;
}

// Accepts only integer kinds that fit an int32_t. For example, unsigned 3000000000 gives nullopt
// and signed -5 gives -5. A float, a string or a missing key also gives nullopt, so callers report
// it as absent.
std::optional<int32_t> json_i32(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind == json::Kind::Unsigned &&
      value->unsigned_number <= uint64_t{std::numeric_limits<int32_t>::max()}) {
    return static_cast<int32_t>(value->unsigned_number);
  }
  if (value->kind == json::Kind::Signed &&
      value->signed_number >= int64_t{std::numeric_limits<int32_t>::min()}) {
    return static_cast<int32_t>(value->signed_number);
  }
  return std::nullopt;
}

// Arguments that are not an object yield nullptr for every key, so each reader treats them exactly
// like a missing key.
const json::Value* member(const json::Value& args, std::string_view key) {
  return args.kind == json::Kind::Object ? args.find(key) : nullptr;
}

// Only the Unsigned kind passes, so a negative generation, revision or bitrate counts as absent
// and fails the comparison or range check that follows.
std::optional<uint64_t> json_u64(const json::Value* value) {
  if (value == nullptr || value->kind != json::Kind::Unsigned) return std::nullopt;
  return value->unsigned_number;
}

// Null when the event has never happened. Otherwise the age is truncated to whole milliseconds, so
// 1999.7 ms is reported as 1999.
Json age_ms(const std::optional<input::Clock::time_point>& since, input::Clock::time_point now) {
  if (!since) return nullptr;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count();
}

// The snapshot of an assignment against the pool's map, or against no sources at all in a
// runtime without a pool.
composition::Snapshot take_snapshot(const composition::Assignment& assignment,
                                    pool::SlotMap* slots) {
  // Without a pool, the assignment is judged against an empty map at the current time, so any
  // source it names has no slot behind it.
  if (slots == nullptr) return assignment.snapshot_locked({}, input::Clock::now());
  return assignment.snapshot(*slots);
}

}  // namespace

// The GL memory feature is set on structure 0, the only structure built here. `adopt` takes over
// the reference returned by `gst_caps_new_simple` without adding one.
gst::MiniRef<GstCaps> composed_caps(int32_t width, int32_t height, uint32_t fps) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA",
                                      "texture-target", G_TYPE_STRING, "2D", "width", G_TYPE_INT,
                                      width, "height", G_TYPE_INT, height, "framerate",
                                      GST_TYPE_FRACTION, static_cast<int>(fps), 1, nullptr);
  gst_caps_set_features(caps, 0, gst_caps_features_new(GST_CAPS_FEATURE_MEMORY_GL_MEMORY, nullptr));
  return gst::MiniRef<GstCaps>::adopt(caps);
}

// The checks run in a fixed order, and that order decides the message. A missing or out-of-range
// width is reported before the height, the height before the bitrate, and parity last. For
// example, width 0 passes `json_i32` but fails the positive-and-even check. The bitrate range
// 2048..4294967295 guarantees the cast to uint32_t cannot truncate.
std::expected<OutputRequest, std::string> read_output_request(const json::Value& args) {
  OutputRequest request;
  auto width = json_i32(member(args, "width"));
  if (!width) return std::unexpected("output requires width");
  auto height = json_i32(member(args, "height"));
  if (!height) return std::unexpected("output requires height");
  auto bitrate = json_u64(member(args, "maxBitrate"));
  if (!bitrate || *bitrate < 2048 || *bitrate > 4294967295u)
    return std::unexpected("output requires a valid maxBitrate");
  if (*width < 1 || *height < 1 || *width % 2 != 0 || *height % 2 != 0)
    return std::unexpected("output dimensions must be positive and even");
  return OutputRequest{*width, *height, static_cast<uint32_t>(*bitrate)};
}

// Integer division rounds down, so any remainder below one unit is dropped.
uint32_t encoder_units(scene::MediaPath path, uint32_t max_bitrate) {
  return static_cast<uint32_t>(max_bitrate / media::bitrate_unit(path));
}

// The slot lock is held for the whole read, so the frame count, freshness and size all come from
// one moment. Freshness compares whole seconds after truncation: 1.9 s becomes 1 s and is fresh,
// 2.9 s becomes 2 s and is not. The width and height are 0 when there is no sample, when its caps
// are empty, or when a field is missing.
Json slot_source(const input::Slot& slot, input::Clock::time_point now) {
  std::lock_guard lock(slot.mutex);
  const bool fresh = slot.last_frame_at && std::chrono::duration_cast<std::chrono::seconds>(
                                               now - *slot.last_frame_at) < std::chrono::seconds(2);
  int width = 0;
  int height = 0;
  if (GstCaps* caps = slot.sample ? gst_sample_get_caps(slot.sample.get()) : nullptr;
      caps != nullptr && gst_caps_get_size(caps) > 0) {
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (!gst_structure_get_int(structure, "width", &width)) width = 0;
    if (!gst_structure_get_int(structure, "height", &height)) height = 0;
  }
  return {{"frames", slot.frames}, {"hasFrame", fresh}, {"height", height}, {"width", width}};
}

SceneControl::SceneControl(Parts parts) : parts_(std::move(parts)) {}

// Prefix routes are tested before exact names. The pool and writer locks are held for the whole
// delegated call. "snapshot.capture" is handled apart from the other two snapshot names because it
// also needs the scene revision. Any name matching no branch is refused.
Result SceneControl::execute(std::string_view name, const json::Value& args) {
  if (name.starts_with("input.")) {
    if (!parts_.pool) return std::unexpected("native input pool is not composed");
    std::lock_guard lock(parts_.pool->mutex);
    return parts_.pool->pool.command(name, args);
  }
  if (name == "snapshot.status" || name == "snapshot.release") {
    if (!parts_.snapshot_writer) return std::unexpected("native snapshot provider is not composed");
    std::lock_guard lock(parts_.snapshot_writer->mutex);
    return name == "snapshot.status" ? parts_.snapshot_writer->writer.status(args)
                                     : parts_.snapshot_writer->writer.release(args);
  }
  if (name == "output.configure") return configure_output(args);
  if (name == "snapshot.capture") return capture(args);
  if (name == "composition.commit") return commit(args);
  if (name == "composition.status") return composition_status();
  if (name.starts_with("overlay.")) {
    std::lock_guard lock(parts_.overlay->mutex);
    return parts_.overlay->overlay.execute(name, args);
  }
  if (name == "scene.status") return scene_status();
  if (name == "scene.update") return update(args);
  if (name == "scene.sources") return sources();
  return std::unexpected("unknown scene probe command");
}

// A runtime without a pool produces no input events.
std::vector<Json> SceneControl::input_events() {
  if (!parts_.pool) return {};
  std::lock_guard lock(parts_.pool->mutex);
  return parts_.pool->pool.tick();
}

// The element list is copied and the scalers mutex released before the stream locks are taken. A
// tier added after the copy is therefore not held for this change. Both capsfilters are set inside
// the callback, so no buffer sits in a scaler while the caps change.
void SceneControl::reconfigure_scalers(Scalers& scalers, const SceneControl& control,
                                       GstCaps* caps) {
  std::vector<gst::Ref<GstElement>> elements;
  {
    std::lock_guard lock(scalers.mutex);
    elements = scalers.elements;
  }
  cadence::with_scalers_locked(elements, [&] {
    g_object_set(control.parts_.scene_input.get(), "caps", caps, nullptr);
    g_object_set(control.parts_.scene_output.get(), "caps", caps, nullptr);
  });
}

// The work runs in two phases under the scene lock. The first phase only checks, so a refusal
// leaves the encoder, state, overlay and caps untouched. The encoder properties are set between
// the two phases, outside the lock. The overlay and the scalers are changed last, after the lock
// is released, as the lock order requires.
Result SceneControl::configure_output(const json::Value& args) {
  auto request = read_output_request(args);
  if (!request) return std::unexpected(request.error());
  auto& state = *parts_.scene_state;
  scene::MediaPath path;
  uint32_t units = 0;
  {
    std::lock_guard lock(state.mutex);
    if (!state.current_assignment) return std::unexpected("generic output runtime is absent");
    const composition::Assignment& current = *state.current_assignment;
    // A missing or non-unsigned generation or revision becomes nullopt, which never equals a
    // stored value, so the request is reported as stale. A missing or null mainSourceId matches
    // only an assignment that has no main source.
    const auto generation = json_u64(member(args, "generation"));
    const auto revision = json_u64(member(args, "revision"));
    const json::Value* main = member(args, "mainSourceId");
    const bool main_matches =
        (main == nullptr || main->kind == json::Kind::Null)
            ? !current.main_source_id
            : main->kind == json::Kind::String && current.main_source_id == main->string;
    if (generation != current.generation || revision != current.revision || !main_matches)
      return std::unexpected("output configuration is stale");
    if (auto fits =
            scene::local_h264_dimensions(request->width, request->height, state.current.fps);
        !fits) {
      return std::unexpected(fits.error());
    }
    path = state.current.media_path;
    units = encoder_units(path, request->max_bitrate);
    // A change that is still waiting to be drawn blocks the next one, so each revision is rendered
    // before another is issued.
    if (state.revision != state.rendered_revision)
      return std::unexpected("previous output configuration has not rendered");
    if (state.revision >= kLargestRevision)
      return std::unexpected("render revision cannot grow beyond 18446744073709551614");
  }
  g_object_set(parts_.output_encoder.get(), "bitrate", units, nullptr);
  // Only the SoftwareGl path also sets "max-bitrate", using the same unit count as "bitrate".
  if (path == scene::MediaPath::SoftwareGl)
    g_object_set(parts_.output_encoder.get(), "max-bitrate", units, nullptr);
  uint64_t revision = 0;
  uint32_t fps = 0;
  {
    std::lock_guard lock(state.mutex);
    state.previous_assignment = state.current_assignment;
    state.previous = state.current;
    state.current.width = request->width;
    state.current.height = request->height;
    // Kilobits are rounded down, so 2500999 bit/s is stored as 2500.
    state.current.bitrate_kbps = request->max_bitrate / 1000;
    // The overflow check in the first phase guarantees this increment stays at or below
    // kLargestRevision.
    state.revision += 1;
    revision = state.revision;
    fps = state.current.fps;
  }
  {
    // The overlay lock is taken alone, after the scene lock is released.
    std::lock_guard lock(parts_.overlay->mutex);
    parts_.overlay->overlay.resize(request->width, request->height);
  }
  auto caps = composed_caps(request->width, request->height, fps);
  // The stream locks are taken only after the scene lock is released. A frame held in a scaler
  // needs the scene state to be drawn, so taking them under that lock could stall the draw.
  reconfigure_scalers(*parts_.scalers, *this, caps.get());
  return Json{{"height", request->height},
              {"renderRevision", revision},
              {"updated", true},
              {"width", request->width}};
}

// The revision is read under the scene lock, and that lock is released before the writer lock is
// taken. The capture request is therefore tagged with the revision current at the time of the
// call.
Result SceneControl::capture(const json::Value& args) {
  uint64_t revision = 0;
  {
    std::lock_guard lock(parts_.scene_state->mutex);
    revision = parts_.scene_state->revision;
  }
  if (!parts_.snapshot_writer)
    return std::unexpected("native snapshot directory/provider is not composed");
  std::lock_guard lock(parts_.snapshot_writer->mutex);
  return parts_.snapshot_writer->writer.request(args, revision);
}

// Parsing needs no state, so it runs before the lock. Validation then uses the runtime generation
// and the revision of the assignment now applied. With a pool, the pool's slot map is consulted
// inside the scene lock, as the lock order allows; without one, an empty map at the current time
// is used.
Result SceneControl::commit(const json::Value& args) {
  auto assignment = composition::Assignment::parse(args);
  if (!assignment) return std::unexpected(assignment.error());
  auto& state = *parts_.scene_state;
  std::lock_guard lock(state.mutex);
  if (!state.current_assignment)
    return std::unexpected("generic assignment requires assigned-input runtime");
  if (state.revision != state.rendered_revision)
    return std::unexpected("previous composition has not rendered");
  const uint64_t generation = state.current.runtime_generation;
  const uint64_t applied = state.current_assignment->revision;
  if (parts_.slots) {
    if (auto valid = assignment->validate(*parts_.slots, generation, applied); !valid)
      return std::unexpected(valid.error());
  } else if (auto valid = assignment->validate_locked({}, generation, applied, input::Clock::now());
             !valid) {
    return std::unexpected(valid.error());
  }
  // This check comes after validation, so an invalid assignment reports its own error first.
  if (state.revision >= kLargestRevision)
    return std::unexpected("render revision cannot grow beyond 18446744073709551614");
  // The main layer is drawn only when the assignment names a main source and has media demand.
  state.current.main_visible = assignment->main_source_id && assignment->media_demand;
  state.revision += 1;
  // The snapshot is taken before the move, because the parsed assignment is moved into the state
  // on the next line.
  composition::Snapshot taken = take_snapshot(*assignment, parts_.slots.get());
  state.current_assignment = std::move(*assignment);
  return Json{
      {"applied", true}, {"renderRevision", state.revision}, {"sources", std::move(taken.sources)}};
}

// Reporting both renderRevision and renderedRevision lets the parent see whether a change is still
// waiting to be drawn.
Result SceneControl::composition_status() {
  auto& state = *parts_.scene_state;
  std::lock_guard lock(state.mutex);
  if (!state.current_assignment) return std::unexpected("generic assignment runtime is absent");
  composition::Snapshot taken = take_snapshot(*state.current_assignment, parts_.slots.get());
  return Json{{"assignment", state.current_assignment->to_json()},
              {"height", state.current.height},
              {"renderRevision", state.revision},
              {"renderedRevision", state.rendered_revision},
              {"sources", std::move(taken.sources)},
              {"width", state.current.width}};
}

// The encoder's factory name and adapter LUID are read before the scene lock is taken. An empty
// factory name is reported as null. The encode timing lock is taken inside the scene lock,
// following the lock order.
Result SceneControl::scene_status() {
  auto& state = *parts_.scene_state;
  const auto now = cadence::Clock::now();
  GstElement* encoder = parts_.output_encoder.get();
  Json implementation = nullptr;
  if (const std::string factory = gst::factory_name(encoder); !factory.empty())
    implementation = factory;
  Json adapter = nullptr;
  if (encoder != nullptr) {
    if (auto luid = media::adapter_luid(encoder)) adapter = *luid;
  }
  std::lock_guard lock(state.mutex);
  // Without encode timing, the count is reported as 0 and the age as null.
  Json encoded = 0;
  Json encoded_age = nullptr;
  if (parts_.encode_timing) {
    std::lock_guard timing(parts_.encode_timing->mutex);
    encoded = parts_.encode_timing->count;
    encoded_age = age_ms(parts_.encode_timing->last_output, now);
  }
  return Json{
      {"revision", state.revision},
      {"renderedRevision", state.rendered_revision},
      {"width", state.current.width},
      {"height", state.current.height},
      {"swapSources", state.swap_sources},
      {"framesRendered", state.frames_rendered},
      {"coalescedMainFrames", state.coalesced_main_frames},
      {"mediaPath", media::encoder_element(state.current.media_path)},
      {"framesEncoded", encoded},
      {"encodedFrameAgeMs", encoded_age},
      {"encoderImplementation", implementation},
      {"encoderAdapterId", adapter},
      {"encoderAdapterLuid", adapter},
      {"softwareReason",
       state.current.software_reason ? Json(*state.current.software_reason) : Json(nullptr)},
      {"device", state.device ? *state.device : Json(nullptr)},
      {"outputFps", state.output_fps},
      {"outputFrameAgeMs", age_ms(state.last_render, now)},
      {"renderedWidth", state.rendered_width},
      {"renderedHeight", state.rendered_height},
  };
}

// The checks run in a fixed order. A revision at or below the current one is answered as ignored,
// not refused, even while a render is pending. A newer revision is refused while the previous one
// has not rendered. The candidate starts as a copy of the current scene, so members absent from
// SceneUpdate (fps, media path, H.264 level) carry over unchanged. The state changes only after
// every check passes, and the revision may jump ahead by more than one.
Result SceneControl::update(const json::Value& args) {
  auto update = read_scene_update(args);
  if (!update) return std::unexpected(update.error());
  auto& state = *parts_.scene_state;
  scene::Scene candidate;
  {
    std::lock_guard lock(state.mutex);
    if (update->revision <= state.revision)
      return Json{{"ignored", true}, {"reason", "staleSceneRevision"}};
    if (state.revision != state.rendered_revision)
      return std::unexpected("previous scene revision has not rendered");
    // A frame cannot carry this revision (it is the clock's "none"): refused, not ignored,
    // so that the parent learns its numbering has run out.
    if (update->revision > kLargestRevision)
      return std::unexpected("scene revision must be below 18446744073709551615");
    candidate = state.current;
    candidate.width = update->width;
    candidate.height = update->height;
    candidate.pip_rect = update->pip_rect;
    candidate.pip_visible = update->pip_visible;
    candidate.main_visible = update->main_visible;
    candidate.model_rect = update->model_rect;
    candidate.logo_rect = update->logo_rect;
    candidate.text_rect = update->text_rect;
    candidate.quaternion = update->quaternion;
    if (auto valid = scene::validate(candidate, parts_.duration_limit_seconds); !valid)
      return std::unexpected(valid.error());
    const bool resized =
        candidate.width != state.current.width || candidate.height != state.current.height;
    // A resize is refused only when the current scene has no H.264 level; an update that keeps the
    // size passes this check without one.
    if (resized && !state.current.h264_level)
      return std::unexpected("resizing requires an explicit stable H.264 level");
    state.previous = state.current;
    state.current = candidate;
    state.revision = update->revision;
    state.swap_sources = update->swap_sources;
  }
  // The caps are renegotiated after every accepted update, even when the size is unchanged, and
  // only after the scene lock is released.
  auto caps = composed_caps(candidate.width, candidate.height, candidate.fps);
  reconfigure_scalers(*parts_.scalers, *this, caps.get());
  return Json{{"accepted", true}, {"revision", update->revision}};
}

Result SceneControl::sources() {
  const auto now = input::Clock::now();
  // Both entries share one `now`, and each slot is locked in turn, one at a time.
  return Json::array({slot_source(*parts_.main_slot, now), slot_source(*parts_.pip_slot, now)});
}

}  // namespace scene_control
