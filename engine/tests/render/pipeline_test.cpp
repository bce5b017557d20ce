// The renderer inside a real `glfilterapp` "client-draw" callback, the way the composed
// pipeline runs it: the filter's own GL context, its output framebuffer, then gldownload.
#include <gst/app/gstappsink.h>
#include <gst/gl/gl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gl_context.hpp"
#include "render/renderer.hpp"

namespace render {
namespace {

using testing::GlContext;
using Rgba = std::array<uint8_t, 4>;

// Both sizes must match the caps in the launch string below, so the delivered RGBA buffer is 64 *
// 48 * 4 = 12288 bytes, the size checked after the pull loop.
constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;

// What the draw callback shares with the test; touched only on the filter's GL thread
// until the pipeline has stopped.
struct Drawing {
  // The slot's mutex is held around every create and draw in the callback, and release_renderer
  // empties the same slot at shutdown, so the two cannot overlap.
  std::shared_ptr<RendererSlot> slot = std::make_shared<RendererSlot>();
  Prepared prepared;
  // Kept from the first callback so the release task can later be queued on the filter's own
  // context, where the renderer's GL objects live.
  gst::Ref<GstGLContext> context;
  // The 4x4 green PiP texture, made on the filter's context next to the renderer and deleted in
  // the release task on that same context.
  uint32_t pip = 0;
  // Counts only successful callbacks; with num-buffers=3 and no failure it ends at 3.
  int draws = 0;
  // Holds the last failure message; staying empty means every frame drew.
  std::string error;
};

// Returning FALSE tells glfilterapp the frame failed; every failure path also records why in
// `drawing.error`, so the test can report it after the pipeline stops.
gboolean on_client_draw(GstElement* filter, guint texture, guint width, guint height,
                        gpointer data) {
  auto& drawing = *static_cast<Drawing*>(data);
  GstGLContext* raw = nullptr;
  // g_object_get hands back a new reference, and adopting it makes the wrapper drop that reference
  // when the callback returns.
  g_object_get(filter, "context", &raw, nullptr);
  auto context = gst::Ref<GstGLContext>::adopt(raw);
  if (!context) {
    drawing.error = "missing active GL context";
    return FALSE;
  }
  std::lock_guard lock(drawing.slot->mutex);
  // Only the first frame creates the renderer and the PiP texture; later frames reuse both from
  // the slot.
  if (!drawing.slot->renderer) {
    auto created = Renderer::create(context.get(), drawing.prepared);
    if (!created) {
      drawing.error = created.error();
      return FALSE;
    }
    drawing.slot->renderer = std::move(*created);
    drawing.context = context;
    // Made here, not in the test body, because the texture has to belong to the filter's context
    // to be sampled in its draw.
    drawing.pip = testing::solid_texture(*context->gl_vtable, 4, 4, {0, 255, 0, 255});
  }
  scene::Scene scene;
  scene.width = static_cast<int32_t>(width);
  scene.height = static_cast<int32_t>(height);
  scene.quaternion = {0, 0, 0, 1};
  // The rect {0, 0, 16, 12} covers x 0..15 and y 0..11, so the checks at (2, 2) and (15, 11) fall
  // inside it and (20, 2) just outside.
  Pip pips[] = {{drawing.pip, {0, 0, 16, 12}}};
  overlay::Frame frame;
  // A revision with no items, logo or model rect, so only the videos are composed.
  frame.revision = 1;
  // `texture` is the filter's input, the blue gltestsrc frame, drawn as the main picture under the
  // PiP.
  auto drawn = drawing.slot->renderer->draw(texture, pips, scene, frame);
  if (!drawn) {
    drawing.error = drawn.error();
    return FALSE;
  }
  ++drawing.draws;
  return TRUE;
}

TEST(RenderPipeline, ClientDrawComposesIntoTheFiltersOutput) {
  auto gl = GlContext::create();
  ASSERT_TRUE(gl) << gl.error();

  GError* raw_error = nullptr;
  // num-buffers=3 bounds the run to exactly three frames; sync=false lets appsink hand them over
  // without waiting for the clock.
  auto pipeline = gst::Ref<GstElement>::adopt(gst_parse_launch(
      "gltestsrc num-buffers=3 pattern=blue ! "
      "video/x-raw(memory:GLMemory),format=RGBA,width=64,height=48 ! glfilterapp name=scene ! "
      "gldownload ! video/x-raw,format=RGBA ! appsink name=out sync=false",
      &raw_error));
  gst::Error error(raw_error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "no pipeline");
  // Gives the pipeline's GL elements the test's display, so the filter's context is created on the
  // same display the test uses.
  GstContext* display_context = gst_context_new(GST_GL_DISPLAY_CONTEXT_TYPE, TRUE);
  gst_context_set_gl_display(display_context, gl->display());
  gst_element_set_context(pipeline.get(), display_context);
  gst_context_unref(display_context);

  Drawing drawing;
  // A 1x1 transparent logo and text, and a model of 33 zero floats: three vertices at 11 floats
  // each, one degenerate triangle, enough for creation to succeed.
  drawing.prepared.logo = {1, 1, {0, 0, 0, 0}};
  drawing.prepared.text = {1, 1, {0, 0, 0, 0}};
  auto model = std::make_shared<assets::Model>();
  model->vertices.assign(33, 0.0f);
  model->triangle_count = 1;
  drawing.prepared.model = model;
  auto scene_filter =
      gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "scene"));
  g_signal_connect(scene_filter.get(), "client-draw", G_CALLBACK(on_client_draw), &drawing);
  auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));

  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  gst::MiniRef<GstSample> last;
  // Each pull waits up to 10 seconds; a null sample, from end of stream or a timeout, ends the
  // loop early and the draw count check then fails.
  for (int i = 0; i < 3; ++i) {
    auto sample = gst::MiniRef<GstSample>::adopt(
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND));
    if (!sample) break;
    last = sample;
  }
  // Stopping first ends the callbacks, so reading `drawing` below no longer races the filter's GL
  // thread.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  EXPECT_EQ(drawing.error, "");
  EXPECT_EQ(drawing.draws, 3);
  ASSERT_TRUE(last);

  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(last.get());
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  std::vector<uint8_t> rgba(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  ASSERT_EQ(rgba.size(), size_t(kWidth * kHeight * 4));
  // The PiP's rect is measured from the top-left corner of the delivered picture.
  EXPECT_EQ(testing::pixel(rgba, kWidth, 2, 2), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(testing::pixel(rgba, kWidth, 15, 11), (Rgba{0, 255, 0, 255}));
  // Outside the PiP rect the blue test pattern shows through unchanged.
  EXPECT_EQ(testing::pixel(rgba, kWidth, 2, kHeight - 3), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(testing::pixel(rgba, kWidth, 20, 2), (Rgba{0, 0, 255, 255}));

  // Shutdown: the release task runs on the filter's GL thread after the pipeline stopped.
  ASSERT_TRUE(drawing.context);
  std::optional<std::vector<uint8_t>> readback;
  // run_on queues the lambda on the filter's context thread, the only place its textures and the
  // renderer can be deleted.
  GlContext::run_on(drawing.context.get(), [&] {
    readback = release_renderer(*drawing.slot);
    drawing.context->gl_vtable->DeleteTextures(1, &drawing.pip);
  });
  // `prepared.qualification` was never set, so there is no readback to return.
  EXPECT_FALSE(readback);
  EXPECT_FALSE(drawing.slot->renderer);
}

}  // namespace
}  // namespace render
