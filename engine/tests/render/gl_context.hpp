// A GStreamer GL context on Mesa's surfaceless EGL display, for tests that run real GL
// headless, and helpers that make textures and framebuffers through its function table.
#pragma once

#include <gst/gl/gl.h>
#include <gst/gl/gstglfuncs.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "gst/ref.hpp"

namespace render::testing {

class GlContext {
 public:
  // The display and its context; an error names the EGL or GStreamer step that failed.
  static std::expected<GlContext, std::string> create();

  GstGLContext* get() const { return context_.get(); }
  GstGLDisplay* display() const { return display_.get(); }
  const GstGLFuncs& gl() const { return *context_->gl_vtable; }
  // Runs `work` on the context's GL thread and waits for it.
  void run(const std::function<void()>& work) const { run_on(context_.get(), work); }
  static void run_on(GstGLContext* context, const std::function<void()>& work);

 private:
  gst::Ref<GstGLDisplay> display_;
  gst::Ref<GstGLContext> context_;
};

// An RGBA8 texture of one colour, or of `top` over `bottom` halves.
uint32_t solid_texture(const GstGLFuncs& gl, uint32_t width, uint32_t height,
                       std::array<uint8_t, 4> top, std::array<uint8_t, 4> bottom);
inline uint32_t solid_texture(const GstGLFuncs& gl, uint32_t width, uint32_t height,
                              std::array<uint8_t, 4> colour) {
  return solid_texture(gl, width, height, colour, colour);
}

// A framebuffer with an RGBA8 colour texture, like the one the filter draws into.
struct Target {
  uint32_t framebuffer = 0;
  uint32_t texture = 0;
  static Target create(const GstGLFuncs& gl, int32_t width, int32_t height);
  void release(const GstGLFuncs& gl);
};

// The RGBA of pixel (x, y) of a top-row-first readback `width` pixels wide.
std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& rgba, int32_t width, int32_t x, int32_t y);

}  // namespace render::testing
