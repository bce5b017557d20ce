// GL display selection per media path, including the headless Mesa surfaceless display.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gst/gl/egl/gstgldisplay_egl.h>
#include <gst/gl/gl.h>

#include <cstdlib>
#include <mutex>

#include "gst/ref.hpp"
#include "media/media_path.hpp"
#include "media/path_traits.hpp"

namespace media {

namespace {

void install_display(GstElement* pipeline, GstGLDisplay* display) {
  GstContext* context = gst_context_new(GST_GL_DISPLAY_CONTEXT_TYPE, TRUE);
  gst_context_set_gl_display(context, display);
  gst_element_set_context(pipeline, context);
  gst_context_unref(context);
}

std::expected<void, std::string> install_native_display(GstElement* pipeline, GstGLDisplayType type,
                                                        const char* message) {
  auto display = gst::Ref<GstGLDisplay>::adopt(gst_gl_display_new_with_type(type));
  if (!display || gst_gl_display_get_handle_type(display.get()) != type) {
    return std::unexpected(message);
  }
  install_display(pipeline, display.get());
  return {};
}

// One surfaceless EGL display serves the whole process: EGL displays are per-process
// singletons anyway, and sharing the GstGLDisplay lets every pipeline share GL contexts.
// It is never terminated, since GL contexts may outlive any single pipeline.
GstGLDisplay* surfaceless_display() {
  static GstGLDisplay* display = []() -> GstGLDisplay* {
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display == nullptr) return nullptr;
    EGLDisplay egl =
        get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (egl == EGL_NO_DISPLAY) return nullptr;
    EGLint major = 0;
    EGLint minor = 0;
    if (eglInitialize(egl, &major, &minor) != EGL_TRUE) return nullptr;
    GstGLDisplayEGL* wrapped = gst_gl_display_egl_new_with_egl_display(egl);
    return wrapped == nullptr ? nullptr : GST_GL_DISPLAY(wrapped);
  }();
  return display;
}

bool launcher_chose_gl() {
  return std::getenv("GST_GL_PLATFORM") != nullptr || std::getenv("GST_GL_WINDOW") != nullptr;
}

bool window_system_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> configure_gl_display(GstElement* pipeline, MediaPath path) {
  switch (traits(path).display) {
    case Display::Gbm:
      return install_native_display(pipeline, GST_GL_DISPLAY_TYPE_GBM,
                                    "Intel VA/GL requires the selected GBM render device");
    case Display::Cocoa:
      return install_native_display(pipeline, GST_GL_DISPLAY_TYPE_COCOA,
                                    "apple_gl requires the native CGL/Cocoa display facility");
    case Display::MesaSurfaceless: {
      if (launcher_chose_gl()) return {};
      if (GstGLDisplay* display = surfaceless_display()) {
        install_display(pipeline, display);
        return {};
      }
      // Without Mesa's surfaceless platform (another EGL, or none) a machine with a window
      // system display still runs: GStreamer chooses its own display there (X11 or Wayland,
      // EGL or GLX). Without either nothing could.
      if (window_system_display()) return {};
      return std::unexpected("software_gl requires a Mesa surfaceless EGL display");
    }
    case Display::Default:
      break;
  }
  return {};
}

}  // namespace media
