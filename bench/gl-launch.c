/* gst-launch-1.0 for headless GL: runs one pipeline description to its end on a Mesa
 * surfaceless EGL display made here, since GStreamer 1.22 cannot make one itself and
 * gst-launch-1.0 has no way to be handed one. Used as the baseline of scene-probe.sh.
 *   gl-launch 'DESCRIPTION'   (run with GST_GL_PLATFORM=egl and no DISPLAY) */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gst/gl/egl/gstgldisplay_egl.h>
#include <gst/gl/gl.h>
#include <gst/gst.h>
#include <stdio.h>

static GstGLDisplay *surfaceless_display(void) {
  PFNEGLGETPLATFORMDISPLAYEXTPROC get_display =
      (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
  if (!get_display) return NULL;
  EGLDisplay egl = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
  EGLint major, minor;
  if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, &major, &minor)) return NULL;
  return GST_GL_DISPLAY(gst_gl_display_egl_new_with_egl_display(egl));
}

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: gl-launch 'PIPELINE DESCRIPTION'\n");
    return 2;
  }
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch(argv[1], &error);
  if (!pipeline) {
    fprintf(stderr, "gl-launch: %s\n", error ? error->message : "parse failed");
    return 1;
  }
  GstGLDisplay *display = surfaceless_display();
  if (!display) {
    fprintf(stderr, "gl-launch: no surfaceless EGL display\n");
    return 1;
  }
  GstContext *context = gst_context_new(GST_GL_DISPLAY_CONTEXT_TYPE, TRUE);
  gst_context_set_gl_display(context, display);
  gst_element_set_context(pipeline, context);
  gst_context_unref(context);

  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                   GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
  int status = 0;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError *failure = NULL;
    gst_message_parse_error(message, &failure, NULL);
    fprintf(stderr, "gl-launch: %s\n", failure->message);
    g_error_free(failure);
    status = 1;
  }
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  gst_object_unref(display);
  return status;
}
