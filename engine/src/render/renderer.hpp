// The GL renderer of the composed output: model pass, main and PiP video, overlay items, logo
// and model target, on the GL thread of the `scene` filter and through that context's own
// GL function table.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gst/gl/gl.h>
#include <gst/gl/gstglfuncs.h>

#include <nlohmann/json.hpp>

#include "assets/image.hpp"
#include "assets/model.hpp"
#include "gst/ref.hpp"
#include "overlay/overlay.hpp"
#include "render/gl_name.hpp"
#include "render/math.hpp"
#include "scene/scene.hpp"

namespace render {

inline constexpr int32_t kModelTargetSize = 220;

// What the runtime prepares for the renderer before the first frame.
struct Prepared {
  assets::Image logo;
  assets::Image text;
  std::optional<std::string> expected_adapter;
  std::shared_ptr<const assets::Model> model;
  std::map<std::string, std::shared_ptr<const assets::Model>> models;
  bool qualification = false;
  scene::MediaPath media_path = scene::MediaPath::SoftwareGl;
};

// The GL state the renderer changes and puts back, so the filter finds its own bindings.
struct Bindings {
  uint32_t vertex_array = 0;
  uint32_t array_buffer = 0;
  uint32_t pixel_unpack_buffer = 0;
  uint32_t renderbuffer = 0;
  uint32_t active_texture = 0;
  uint32_t texture_2d = 0;  // on unit 0

  // Reads the active unit, selects unit 0 and reads the rest.
  static Bindings save(const GstGLFuncs& gl);
  void restore(const GstGLFuncs& gl) const;
};

// One picture-in-picture source: its GL texture and where it goes.
struct Pip {
  uint32_t texture = 0;
  scene::Rect rect;
};

// GL helpers; each returns the object id or the GL layer's error.
std::expected<uint32_t, std::string> program(const GstGLFuncs& gl, std::string_view vertex,
                                             std::string_view fragment);
// An RGBA8 texture, linear filtering and clamped to its edges, left bound to GL_TEXTURE_2D.
// `pixels`, when given, must hold width × height × 4 bytes.
std::expected<uint32_t, std::string> texture(const GstGLFuncs& gl, uint32_t width, uint32_t height,
                                             std::optional<std::span<const uint8_t>> pixels);
// The model's embedded image (or one opaque white pixel) as an sRGB texture.
std::expected<uint32_t, std::string> mesh_texture(const GstGLFuncs& gl,
                                                  const std::optional<assets::Image>& image);

class Renderer {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds every GL object on the calling thread, which must be `context`'s GL thread.
  static std::expected<Renderer, std::string> create(GstGLContext* context,
                                                     const Prepared& prepared);

  Renderer(Renderer&&) noexcept = default;
  Renderer& operator=(Renderer&&) noexcept = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Draws one output frame into the bound framebuffer. `scene` carries the output size.
  std::expected<void, std::string> draw(uint32_t main_texture, std::span<const Pip> pips,
                                        const scene::Scene& scene,
                                        const std::optional<overlay::Frame>& frame);
  void quad(uint32_t texture, const scene::Rect& rect, bool flip_y);
  // RGBA bytes of the bound framebuffer, row 0 (the top of the output) first.
  std::expected<std::vector<uint8_t>, std::string> capture_pixels(int32_t width, int32_t height);
  // Deletes every GL object; once, on the GL thread.
  void release();
  // Reads the last frame's timer query, on the GL thread, before the statistics are reported.
  void finish_statistics() { collect_gpu_time(); }

  // {"adapterId","adapterLuid","renderer","vendor","version"}
  const nlohmann::json& identity() const { return identity_; }
  uint64_t frames() const { return frames_; }
  // GPU time of the frames whose timer query has been read: each frame's query is read
  // when the next frame begins, or at release.
  uint64_t gpu_ns() const { return gpu_ns_; }
  uint64_t cpu_ns() const { return cpu_ns_; }
  uint64_t readback_ns() const { return readback_ns_; }
  const std::optional<std::vector<uint8_t>>& qualification_readback() const { return readback_; }
  std::optional<std::vector<uint8_t>> take_qualification_readback() {
    return std::exchange(readback_, std::nullopt);
  }
  const std::string& model_name() const { return model_name_; }
  const std::optional<Quat>& attitude() const { return attitude_; }
  // How many times the overlay's item images were uploaded, for the upload-once guarantee.
  uint64_t item_uploads() const { return item_uploads_; }

 private:
  Renderer() = default;
  std::expected<void, std::string> build(const Prepared& prepared);
  std::expected<void, std::string> check(const char* label) const;
  std::expected<void, std::string> switch_model(const std::string& name);
  void model_pass(const scene::Scene& scene, const std::optional<overlay::Frame>& frame);
  std::expected<void, std::string> draw_overlay(const overlay::Frame& frame);
  void use_model(const assets::Model& model);
  bool copy_main(uint32_t texture, const scene::Scene& scene, uint32_t output);
  void collect_gpu_time();
  void delete_items();
  std::expected<void, std::string> compose(uint32_t main_texture, std::span<const Pip> pips,
                                           const scene::Scene& scene,
                                           const std::optional<overlay::Frame>& frame,
                                           Clock::time_point start, uint32_t output);

  gst::Ref<GstGLContext> context_;
  const GstGLFuncs* gl_ = nullptr;
  Bindings bindings_;

  std::optional<Quat> attitude_;
  std::optional<Clock::time_point> last_model_render_;
  nlohmann::json identity_;
  std::string model_name_;
  std::string logo_key_;
  std::vector<std::pair<GlName, scene::Rect>> items_;
  uint64_t items_revision_ = 0;
  uint64_t item_uploads_ = 0;
  std::optional<std::vector<uint8_t>> readback_;
  std::map<std::string, std::shared_ptr<const assets::Model>> models_;

  uint64_t frames_ = 0;
  uint64_t gpu_ns_ = 0;
  uint64_t cpu_ns_ = 0;
  uint64_t readback_ns_ = 0;

  GlName quad_program_;
  GlName model_program_;
  GlName quad_vertex_array_;
  GlName model_vertex_array_;
  GlName model_buffer_;
  GlName mesh_texture_;
  GlName logo_texture_;
  GlName text_texture_;
  GlName model_texture_;
  GlName model_framebuffer_;
  GlName model_depth_;
  GlName timer_query_;
  GlName copy_framebuffer_;  // reads the main texture for a straight copy
  bool query_pending_ = false;
  Clock::time_point query_began_;  // the timer query of the previous frame is still unread

  uint32_t vertex_count_ = 0;
  Vec3 centre_{};
  bool navball_ = false;
  bool textured_ = false;
  bool qualification_ = false;
};

// The runtime's holder of the renderer, shared between the draw callback and the release task.
struct RendererSlot {
  std::mutex mutex;
  std::optional<Renderer> renderer;
};

// The release task's body, on the GL thread: takes the renderer out of its slot, writes its
// frame statistics to standard error, releases its GL objects and returns the qualification
// readback it held. An empty slot gives nothing and writes nothing.
std::optional<std::vector<uint8_t>> release_renderer(RendererSlot& slot);

}  // namespace render
