// The draw callback of the composed stream, on the `scene` element's GL thread.
//
// Lock order: the renderer slot's mutex, then the GL context cell's, taken together only
// when the first draw creates the renderer, or the snapshot writer's, taken inside it for
// a frame's hand-over; never the other way round. Every other lock
// here (scene state, slots, overlay) is taken alone, for a copy or a counter, and never
// while the renderer draws.
#include "cadence/draw.hpp"

#include <gst/gl/gstglsyncmeta.h>
#include <gst/video/video.h>

#include <utility>
#include <vector>

#include "pool/pool.hpp"

namespace cadence {

SceneChoice choose_scene(const scene::Scene& current, int32_t width, int32_t height, bool assigned,
                         uint64_t frame_revision, uint64_t revision, uint64_t rendered_revision) {
  const bool resizing = width != current.width || height != current.height;
  if (resizing || (assigned && frame_revision != revision)) return {true, false};
  return {false, revision > rendered_revision};
}

std::optional<PipPlacement> pip_placement(const scene::Scene& chosen, bool swap_sources) {
  if (!chosen.pip_visible) return std::nullopt;
  return PipPlacement{swap_sources, chosen.pip_rect};
}

std::vector<PlacedPip> assigned_pips(composition::Snapshot snapshot, int32_t width,
                                     int32_t height) {
  std::vector<PlacedPip> placed;
  for (auto& pip : snapshot.pips) {
    placed.push_back({std::move(pip.sample),
                      composition::place_pip(pip.position, pip.width, pip.height, width, height)});
  }
  return placed;
}

namespace {

// A PiP frame mapped for GL while it is drawn: the mapping uploads a frame that was
// written on the CPU (the software path's decoded RGBA) into its texture first.
class PipTexture {
 public:
  PipTexture(gst::MiniRef<GstSample> sample, scene::Rect rect)
      : sample_(std::move(sample)), pip_{0, rect} {}
  ~PipTexture() {
    if (memory_ != nullptr) gst_memory_unmap(memory_, &map_);
  }
  PipTexture(const PipTexture&) = delete;
  PipTexture& operator=(const PipTexture&) = delete;

  std::expected<void, std::string> map(GstGLContext* context);
  const render::Pip& pip() const { return pip_; }

 private:
  gst::MiniRef<GstSample> sample_;  // keeps the texture alive while drawing
  render::Pip pip_;
  GstMemory* memory_ = nullptr;
  GstMapInfo map_{};
};

std::expected<void, std::string> PipTexture::map(GstGLContext* context) {
  GstBuffer* buffer = gst_sample_get_buffer(sample_.get());
  if (buffer == nullptr) return std::unexpected("PiP buffer absent");
  GstMemory* memory = gst_buffer_n_memory(buffer) > 0 ? gst_buffer_peek_memory(buffer, 0) : nullptr;
  if (memory == nullptr || !gst_is_gl_memory(memory))
    return std::unexpected("PiP is not GL memory");
  auto* gl_memory = reinterpret_cast<GstGLMemory*>(memory);
  GstGLContext* owner = gl_memory->mem.context;
  if (owner != context && !gst_gl_context_can_share(owner, context)) {
    return std::unexpected("native source GL contexts cannot share textures");
  }
  GstGLSyncMeta* sync = gst_buffer_get_gl_sync_meta(buffer);
  if (sync == nullptr) return std::unexpected("PiP GL synchronization metadata absent");
  gst_gl_sync_meta_wait(sync, context);
  if (!gst_memory_map(memory, &map_, static_cast<GstMapFlags>(GST_MAP_READ | GST_MAP_GL)))
    return std::unexpected("PiP texture cannot be mapped for GL");
  memory_ = memory;
  pip_.texture = gst_gl_memory_get_texture_id(gl_memory);
  return {};
}

std::expected<gst::Ref<GstGLContext>, std::string> active_context(GstElement* filter,
                                                                  DrawShared& shared) {
  GstGLContext* raw = nullptr;
  g_object_get(filter, "context", &raw, nullptr);
  auto context = gst::Ref<GstGLContext>::adopt(raw);
  if (!context) return std::unexpected("missing active GL context");
  std::lock_guard lock(shared.renderer->mutex);
  if (!shared.renderer->renderer) {
    auto created = render::Renderer::create(context.get(), *shared.prepared);
    if (!created) return std::unexpected(created.error());
    shared.renderer->renderer = std::move(*created);
    shared.context->remember(context);
  }
  return context;
}

std::expected<std::pair<int32_t, int32_t>, std::string> output_size(GstElement* filter) {
  auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(filter, "src"));
  auto caps = gst::MiniRef<GstCaps>::adopt(pad ? gst_pad_get_current_caps(pad.get()) : nullptr);
  GstVideoInfo info;
  if (!caps || !gst_video_info_from_caps(&info, caps.get())) {
    return std::unexpected("composed output caps absent");
  }
  return std::pair{static_cast<int32_t>(GST_VIDEO_INFO_WIDTH(&info)),
                   static_cast<int32_t>(GST_VIDEO_INFO_HEIGHT(&info))};
}

void record_render(SceneState& state, bool current, uint64_t revision, int32_t width,
                   int32_t height, const nlohmann::json& device) {
  const auto now = Clock::now();
  std::lock_guard lock(state.mutex);
  if (current) state.rendered_revision = revision;
  state.device = device;
  state.last_render = now;
  state.frames_rendered += 1;
  state.rate_window_count += 1;
  state.rendered_width = width;
  state.rendered_height = height;
  const std::chrono::duration<double> window = now - state.rate_window_start;
  if (window >= std::chrono::seconds(1)) {
    state.output_fps = static_cast<double>(state.rate_window_count) / window.count();
    state.rate_window_start = now;
    state.rate_window_count = 0;
  }
}

// A pending snapshot takes the frame just drawn. The writer's lock is not held across the
// readback, so the control thread's snapshot commands never wait for the GL: only this
// thread ends a pending request, so it is still pending when the pixels are handed over.
std::expected<void, std::string> hand_over(render::Renderer& renderer,
                                           snapshot::SharedWriter& shared, uint64_t revision,
                                           int32_t width, int32_t height) {
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.writer.wants(revision)) return {};
  }
  auto pixels = renderer.capture_pixels(width, height);
  if (!pixels) return std::unexpected(pixels.error());
  std::lock_guard lock(shared.mutex);
  return shared.writer.submit(std::move(*pixels), static_cast<uint32_t>(width),
                              static_cast<uint32_t>(height), revision);
}

}  // namespace

std::expected<void, std::string> draw_frame(GstElement* filter, uint32_t texture,
                                            DrawShared& shared) {
  auto context = active_context(filter, shared);
  if (!context) return std::unexpected(context.error());
  auto size = output_size(filter);
  if (!size) return std::unexpected(size.error());
  const auto [width, height] = *size;

  scene::Scene chosen;
  std::optional<composition::Assignment> assignment;
  SceneChoice choice;
  uint64_t revision = 0;
  bool swap = false;
  {
    std::lock_guard lock(shared.scene_state->mutex);
    const SceneState& state = *shared.scene_state;
    revision = state.revision;
    swap = state.swap_sources;
    choice = choose_scene(state.current, width, height, shared.assigned,
                          shared.render_revision->load(), revision, state.rendered_revision);
    chosen = choice.previous ? state.previous : state.current;
    assignment = choice.previous ? state.previous_assignment : state.current_assignment;
  }

  std::vector<std::unique_ptr<PipTexture>> pips;
  if (assignment) {
    // The snapshot takes the pool's map lock and one slot lock at a time; the scene
    // state is not held meanwhile.
    auto snapshot = shared.slots ? assignment->snapshot(*shared.slots)
                                 : assignment->snapshot_locked({}, input::Clock::now());
    for (auto& placed : assigned_pips(std::move(snapshot), width, height)) {
      auto& pip =
          pips.emplace_back(std::make_unique<PipTexture>(std::move(placed.sample), placed.rect));
      if (auto mapped = pip->map(context->get()); !mapped) return mapped;
    }
  } else if (auto placement = pip_placement(chosen, swap)) {
    const auto& slot = placement->from_main_slot ? shared.main_slot : shared.pip_slot;
    gst::MiniRef<GstSample> sample;
    {
      std::lock_guard lock(slot->mutex);
      sample = slot->sample;
    }
    if (!sample) return std::unexpected("PiP frame unavailable");
    auto& pip = pips.emplace_back(std::make_unique<PipTexture>(std::move(sample), placement->rect));
    if (auto mapped = pip->map(context->get()); !mapped) return mapped;
  }

  std::optional<overlay::Frame> frame;
  {
    std::lock_guard lock(shared.overlay->mutex);
    auto snapshot = shared.overlay->overlay.snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    frame = std::move(*snapshot);
  }
  chosen.width = width;
  chosen.height = height;
  if (frame && frame->attitude) chosen.quaternion = *frame->attitude;

  std::vector<render::Pip> placed;
  for (const auto& pip : pips) placed.push_back(pip->pip());
  nlohmann::json device;
  {
    std::lock_guard lock(shared.renderer->mutex);
    if (!shared.renderer->renderer) return std::unexpected("native renderer is absent");
    auto drawn = shared.renderer->renderer->draw(texture, placed, chosen, frame);
    if (!drawn) return std::unexpected(drawn.error());
    device = shared.renderer->renderer->identity();
    if (!choice.previous && shared.snapshot) {
      if (auto handed =
              hand_over(*shared.renderer->renderer, *shared.snapshot, revision, width, height);
          !handed) {
        return handed;
      }
    }
  }

  if (frame) {
    std::lock_guard lock(shared.overlay->mutex);
    shared.overlay->overlay.set_rendered_revision(frame->revision);
  }
  record_render(*shared.scene_state, !choice.previous, revision, width, height, device);
  return {};
}

namespace {

// Always true: a false return would make the filter pass the raw main video on, without
// PiP and overlay and over GL state the failed draw may have left. A failure is reported
// through the failure cell instead and ends the run at the main loop's next iteration.
gboolean on_client_draw(GstElement* filter, guint texture, guint, guint, gpointer data) {
  auto& shared = *static_cast<DrawShared*>(data);
  if (auto drawn = draw_frame(filter, texture, shared); !drawn)
    gst::fail(*shared.failure, drawn.error());
  return TRUE;
}

}  // namespace

void connect_draw(GstElement* scene_filter, DrawShared shared) {
  g_signal_connect_data(
      scene_filter, "client-draw", G_CALLBACK(on_client_draw), new DrawShared(std::move(shared)),
      [](gpointer data, GClosure*) { delete static_cast<DrawShared*>(data); },
      static_cast<GConnectFlags>(0));
}

}  // namespace cadence
