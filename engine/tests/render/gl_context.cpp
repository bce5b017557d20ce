// Headless GL for the renderer's tests: Mesa's surfaceless EGL platform wrapped as a
// GStreamer GL display.
#include "gl_context.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gst/gl/egl/gstgldisplay_egl.h>

#include <cstdlib>

namespace render::testing {

// Each step depends on the one before, and the first failure returns a message naming its step;
// Refs already filled are released with the discarded result. The environment changes apply to the
// whole process and come before gst_init.
std::expected<GlContext, std::string> GlContext::create() {
  // GStreamer picks its window system from the environment; no X server or Wayland here.
  ::unsetenv("DISPLAY");
  ::setenv("GST_GL_PLATFORM", "egl", 1);
  gst_init(nullptr, nullptr);
  // The platform-display entry point is an EGL extension, reached only through eglGetProcAddress,
  // which gives null where it is absent.
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_display == nullptr) return std::unexpected("eglGetPlatformDisplayEXT is unavailable");
  // The surfaceless Mesa platform gives a display without a window system.
  EGLDisplay egl = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (egl == EGL_NO_DISPLAY) return std::unexpected("no surfaceless EGL display");
  if (eglInitialize(egl, nullptr, nullptr) != EGL_TRUE)
    return std::unexpected("eglInitialize failed");
  GlContext result;
  result.display_ =
      gst::Ref<GstGLDisplay>::adopt(GST_GL_DISPLAY(gst_gl_display_egl_new_with_egl_display(egl)));
  if (!result.display_) return std::unexpected("GStreamer refused the EGL display");
  result.context_ = gst::Ref<GstGLContext>::adopt(gst_gl_context_new(result.display_.get()));
  if (!result.context_) return std::unexpected("gst_gl_context_new failed");
  GError* raw = nullptr;
  // No context is shared. On failure the GError is handed to gst::Error, which owns it from then
  // on.
  if (!gst_gl_context_create(result.context_.get(), nullptr, &raw)) {
    gst::Error error(raw);
    return std::unexpected(std::string("gst_gl_context_create: ") +
                           (error ? error->message : "unknown error"));
  }
  return result;
}

// gst_gl_context_thread_add runs the callback on the context's GL thread and returns only after it
// has finished, so `work` stays alive throughout; the const_cast exists only to pass it as a
// gpointer.
void GlContext::run_on(GstGLContext* context, const std::function<void()>& work) {
  gst_gl_context_thread_add(
      context,
      [](GstGLContext*, gpointer data) { (*static_cast<const std::function<void()>*>(data))(); },
      const_cast<std::function<void()>*>(&work));
}

// Rows with y < height / 2 take `top` and the rest take `bottom`: a height of 5 gives rows 0 and 1
// top and rows 2 to 4 bottom, and a height of 1 is entirely bottom. The texture is unbound
// afterwards, and the caller owns the returned id.
uint32_t solid_texture(const GstGLFuncs& gl, uint32_t width, uint32_t height,
                       std::array<uint8_t, 4> top, std::array<uint8_t, 4> bottom) {
  std::vector<uint8_t> pixels;
  // size_t{width} makes the pixel-count product use size_t instead of 32-bit arithmetic.
  pixels.reserve(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const auto& colour = y < height / 2 ? top : bottom;
      pixels.insert(pixels.end(), colour.begin(), colour.end());
    }
  GLuint id = 0;
  gl.GenTextures(1, &id);
  gl.BindTexture(GL_TEXTURE_2D, id);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width),
                static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  gl.BindTexture(GL_TEXTURE_2D, 0);
  return id;
}

// The colour texture starts as transparent black, and the framebuffer is still bound when create
// returns.
Target Target::create(const GstGLFuncs& gl, int32_t width, int32_t height) {
  Target target;
  target.texture =
      solid_texture(gl, static_cast<uint32_t>(width), static_cast<uint32_t>(height), {0, 0, 0, 0});
  gl.GenFramebuffers(1, &target.framebuffer);
  gl.BindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
  gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.texture, 0);
  return target;
}

// The framebuffer is unbound before it and its texture are deleted.
void Target::release(const GstGLFuncs& gl) {
  gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.DeleteFramebuffers(1, &framebuffer);
  gl.DeleteTextures(1, &texture);
}

std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& rgba, int32_t width, int32_t x,
                             int32_t y) {
  // The byte offset is (y * width + x) * 4; for example, width 4, x 1, y 2 gives 36. The point
  // must lie inside the readback.
  size_t at = (size_t(y) * size_t(width) + size_t(x)) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

}  // namespace render::testing
