// The `scene` element's draw callback: chooses the scene for the frame's revision, takes
// the picture-in-picture textures and the overlay snapshot, and lets the renderer draw.
#pragma once

#include <gst/gl/gl.h>
#include <gst/gst.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cadence/state.hpp"
#include "gst/failure.hpp"
#include "gst/ref.hpp"
#include "input/slot.hpp"
#include "overlay/overlay.hpp"
#include "render/renderer.hpp"
#include "scene/scene.hpp"
#include "snapshot/writer.hpp"

namespace pool {
struct SlotMap;
}

namespace cadence {

// Which scene a frame of output size width × height is drawn with. The previous scene
// while a resize is in flight or, with assigned inputs, while the frame carries an older
// revision than the current one; otherwise the current scene.
struct SceneChoice {
  bool previous = false;
  bool newer = false;  // current scene, and its revision has not been drawn yet
};
SceneChoice choose_scene(const scene::Scene& current, int32_t width, int32_t height, bool assigned,
                         uint64_t frame_revision, uint64_t revision, uint64_t rendered_revision);

// The pictures-in-picture of an assigned composition on a W × H output: each usable PiP
// source of the snapshot at its placed rectangle, in assignment order.
struct PlacedPip {
  gst::MiniRef<GstSample> sample;
  scene::Rect rect;
};
std::vector<PlacedPip> assigned_pips(composition::Snapshot snapshot, int32_t width, int32_t height);

// Where the picture-in-picture of a scene comes from (files or Vessor inputs): the PiP
// slot, or the main slot when the sources are swapped, at `pip_rect`; none when hidden.
struct PipPlacement {
  bool from_main_slot = false;
  scene::Rect rect;
};
std::optional<PipPlacement> pip_placement(const scene::Scene& chosen, bool swap_sources);

// The overlay behind its own lock, shared with the overlay commands.
struct SharedOverlay {
  explicit SharedOverlay(overlay::Overlay built) : overlay(std::move(built)) {}
  std::mutex mutex;
  overlay::Overlay overlay;
};

// The GL context the draw callback ran on, for the release task at shutdown.
class ContextCell {
 public:
  void remember(gst::Ref<GstGLContext> context) {
    std::lock_guard lock(mutex_);
    context_ = std::move(context);
  }
  gst::Ref<GstGLContext> take() {
    std::lock_guard lock(mutex_);
    return std::move(context_);
  }

 private:
  std::mutex mutex_;
  gst::Ref<GstGLContext> context_;
};

// Everything the draw callback reads and writes; owned by the signal connection.
struct DrawShared {
  std::shared_ptr<const render::Prepared> prepared;
  std::shared_ptr<render::RendererSlot> renderer;
  std::shared_ptr<ContextCell> context;
  std::shared_ptr<SceneState> scene_state;
  std::shared_ptr<SharedOverlay> overlay;
  std::shared_ptr<input::Slot> main_slot;
  std::shared_ptr<input::Slot> pip_slot;
  // With assigned inputs: the pool's slots, from which each frame's composition is taken.
  std::shared_ptr<pool::SlotMap> slots;
  std::shared_ptr<RevisionCell> render_revision;
  gst::SharedFailure failure;
  std::shared_ptr<snapshot::SharedWriter> snapshot;  // absent without a snapshot directory
  bool assigned = false;
};

// Connects the "client-draw" signal of `scene` (a glfilterapp) to the draw callback.
void connect_draw(GstElement* scene_filter, DrawShared shared);

// One draw, as the callback runs it; exposed for tests that drive a filter themselves.
std::expected<void, std::string> draw_frame(GstElement* scene_filter, uint32_t texture,
                                            DrawShared& shared);

}  // namespace cadence
