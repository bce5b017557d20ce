// The renderer on real GL: Mesa llvmpipe through a surfaceless EGL display, no X server.
#include "render/renderer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "gl_context.hpp"

namespace render {
namespace {

using testing::GlContext;
using ::testing::HasSubstr;
using testing::pixel;
using testing::solid_texture;
using testing::Target;
using Rgba = std::array<uint8_t, 4>;

// Output size for every Target in this file; pixel lookups use kWidth as the row length.
constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;
constexpr Rgba kRed = {255, 0, 0, 255};
constexpr Rgba kGreen = {0, 255, 0, 255};
constexpr Rgba kBlue = {0, 0, 255, 255};
// Opaque black is what shows where the main video is hidden and nothing else is drawn.
constexpr Rgba kBlack = {0, 0, 0, 255};

// One triangle in the model's x = 0 plane, apex up (+z), which the default model's axes
// turn to face the camera: its picture is narrow at the top and wide at the bottom.
std::shared_ptr<const assets::Model> triangle(float red, float green, float blue) {
  // Each vertex is 11 floats: the position, the triple (1, 0, 0), the colour and two zeros; the
  // pipeline test's 33-float model uses the same stride.
  auto model = std::make_shared<assets::Model>();
  // Corners span -250..250 across y and -250..250 up z, centred on the origin, so the model rect's
  // middle falls inside the triangle.
  const float corners[3][3] = {{0, -250, -250}, {0, 250, -250}, {0, 0, 250}};
  for (const auto& p : corners)
    model->vertices.insert(model->vertices.end(),
                           {p[0], p[1], p[2], 1, 0, 0, red, green, blue, 0, 0});
  model->triangle_count = 1;
  return model;
}

// Packs width * height copies of `colour` row by row, so a 2x2 image holds exactly the 16 bytes
// texture() requires.
assets::Image image(uint32_t width, uint32_t height, Rgba colour) {
  assets::Image result{width, height, {}};
  for (uint32_t i = 0; i < width * height; ++i)
    result.pixels.insert(result.pixels.end(), colour.begin(), colour.end());
  return result;
}

// SoftwareGl matches the media path SetUp gives `prepared_`, so creation accepts the llvmpipe
// context; the identity quaternion leaves the model unturned.
scene::Scene output_scene() {
  scene::Scene scene;
  scene.width = kWidth;
  scene.height = kHeight;
  scene.quaternion = {0, 0, 0, 1};
  scene.media_path = scene::MediaPath::SoftwareGl;
  return scene;
}

class RenderGl : public ::testing::Test {
 protected:
  // One context shared by the whole suite; if it cannot be made, context_ stays null and SetUp's
  // assertion stops each test instead of crashing.
  static void SetUpTestSuite() {
    auto created = GlContext::create();
    if (!created) FAIL() << created.error();
    context_ = std::make_unique<GlContext>(std::move(*created));
  }
  static void TearDownTestSuite() { context_.reset(); }

  // prepared_ is rebuilt before every test, so a test that changes the media path, adapter or
  // qualification flag does not leak into the next one.
  void SetUp() override {
    ASSERT_TRUE(context_) << "no GL context";
    // Yellow logo and magenta text, colours no video in these tests uses, so a stray static logo
    // or text is easy to spot.
    prepared_.logo = image(2, 2, {255, 255, 0, 255});
    prepared_.text = image(2, 2, {255, 0, 255, 255});
    prepared_.model = triangle(1, 0, 0);
    // "red" is also the default model, so selecting it by name draws the same triangle as drawing
    // with no overlay frame.
    prepared_.models = {{"red", prepared_.model}, {"green", triangle(0, 1, 0)}};
    prepared_.media_path = scene::MediaPath::SoftwareGl;
  }

  // Runs `work` on the GL thread with an output framebuffer bound and a fresh renderer,
  // then releases both.
  void with_renderer(const std::function<void(Renderer&, const GstGLFuncs&)>& work) {
    // The target is made before the renderer so draws have an output framebuffer bound, and it is
    // released only after the renderer has deleted its own objects.
    context_->run([&] {
      const GstGLFuncs& gl = context_->gl();
      Target target = Target::create(gl, kWidth, kHeight);
      auto renderer = Renderer::create(context_->get(), prepared_);
      if (renderer) {
        work(*renderer, gl);
        renderer->release();
      } else {
        // ADD_FAILURE rather than ASSERT so the target below is still released when creation
        // fails.
        ADD_FAILURE() << renderer.error();
      }
      target.release(gl);
    });
  }

  // Creates and immediately releases the renderer's GL objects, keeping only the result whose
  // identity or error the caller inspects; the optional just carries it out of the lambda.
  std::expected<Renderer, std::string> create_only() {
    std::optional<std::expected<Renderer, std::string>> result;
    context_->run([&] {
      result = Renderer::create(context_->get(), prepared_);
      if (*result) (*result)->release();
    });
    return std::move(*result);
  }

  // On failure a zero-filled buffer of the right size is returned, so later pixel lookups stay in
  // bounds and report mismatches instead of reading past the end.
  static std::vector<uint8_t> capture(Renderer& renderer) {
    auto pixels = renderer.capture_pixels(kWidth, kHeight);
    EXPECT_TRUE(pixels) << pixels.error();
    return pixels ? *pixels : std::vector<uint8_t>(kWidth * kHeight * 4);
  }

  static std::unique_ptr<GlContext> context_;
  Prepared prepared_;
};
std::unique_ptr<GlContext> RenderGl::context_;

// An overlay frame that draws nothing of its own, so only the videos show.
overlay::Frame empty_overlay() {
  overlay::Frame frame;
  frame.revision = 1;
  return frame;
}

TEST_F(RenderGl, CreationWritesTheGlIdentity) {
  ::testing::internal::CaptureStderr();
  auto renderer = create_only();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(renderer) << renderer.error();
  const nlohmann::json& identity = renderer->identity();
  // The software path reports no adapter id or LUID, only vendor, renderer and version strings.
  EXPECT_TRUE(identity["adapterId"].is_null());
  EXPECT_TRUE(identity["adapterLuid"].is_null());
  std::string vendor = identity["vendor"], name = identity["renderer"],
              version = identity["version"];
  EXPECT_THAT(name, HasSubstr("llvmpipe"));
  // The log line must repeat the identity's three fields exactly, in this order and separated by
  // "; ".
  EXPECT_THAT(
      err, HasSubstr("GL vendor=" + vendor + "; renderer=" + name + "; version=" + version + "\n"));
  // One triangle comes from the triangle() helper SetUp installs as the default model.
  EXPECT_THAT(err, HasSubstr("Native model: 1 triangles; static logo/text uploaded once\n"));
}

TEST_F(RenderGl, CreationRefusesTheWrongVendorAndAnUnconfirmableAdapter) {
  struct Case {
    scene::MediaPath path;
    std::optional<std::string> adapter;
    const char* error;
  };
  // The two vendor-specific paths refuse the software renderer outright; on the software path an
  // expected adapter cannot be matched because the identity carries no adapter id.
  const Case cases[] = {
      {scene::MediaPath::NvidiaGl, std::nullopt,
       "NVIDIA probe requires a matching NVIDIA GL device; refusing cross-adapter fallback"},
      {scene::MediaPath::IntelVaGl, std::nullopt,
       "Intel media path requires Intel hardware GL; refusing software or cross-vendor "
       "rendering"},
      {scene::MediaPath::SoftwareGl, "0000:01:00.0", "GL renderer adapter changed after probe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Changed per case; SetUp restores both fields before the next test.
    prepared_.media_path = c.path;
    prepared_.expected_adapter = c.adapter;
    auto renderer = create_only();
    ASSERT_FALSE(renderer);
    EXPECT_EQ(renderer.error(), c.error);
  }
}

TEST_F(RenderGl, DrawsMainAndPipWhereTheirRectsSay) {
  with_renderer([](Renderer& renderer, const GstGLFuncs& gl) {
    // Blue over red halves: the top of the picture must come out first.
    uint32_t main = solid_texture(gl, 8, 8, kBlue, kRed);
    uint32_t pip = solid_texture(gl, 4, 4, kGreen);
    // Covers x 40..55 and y 4..15, so (40, 4) and (55, 15) are its corner pixels and (39, 4), (56,
    // 15) and (40, 16) the first pixels outside.
    Pip pips[] = {{pip, {40, 4, 16, 12}}};
    // An overlay frame without logo or model rect hides the scene's static logo, text and
    // model: only its (here no) items follow the videos.
    scene::Scene scene = output_scene();
    // These rects sit on row 20; row 21 coming out blue at x 4, 14 and 24 shows the overlay frame
    // hid all three.
    scene.logo_rect = {0, 20, 8, 8};
    scene.text_rect = {10, 20, 8, 8};
    scene.model_rect = {20, 20, 8, 8};
    auto drawn = renderer.draw(main, pips, scene, empty_overlay());
    ASSERT_TRUE(drawn) << drawn.error();
    auto rgba = capture(renderer);
    EXPECT_EQ(pixel(rgba, kWidth, 2, 2), kBlue);
    EXPECT_EQ(pixel(rgba, kWidth, 2, kHeight - 3), kRed);
    EXPECT_EQ(pixel(rgba, kWidth, 40, 4), kGreen);
    EXPECT_EQ(pixel(rgba, kWidth, 55, 15), kGreen);
    EXPECT_EQ(pixel(rgba, kWidth, 39, 4), kBlue);
    EXPECT_EQ(pixel(rgba, kWidth, 56, 15), kBlue);
    EXPECT_EQ(pixel(rgba, kWidth, 40, 16), kBlue);
    for (int32_t x : {4, 14, 24}) EXPECT_EQ(pixel(rgba, kWidth, x, 21), kBlue) << x;
    // frames() counts successful draws, here the single one.
    EXPECT_EQ(renderer.frames(), 1u);
    GLuint textures[] = {main, pip};
    gl.DeleteTextures(2, textures);
  });
}

TEST_F(RenderGl, MainPictureOfTheOutputSizeIsCopiedTopRowFirst) {
  with_renderer([](Renderer& renderer, const GstGLFuncs& gl) {
    // Exactly the output size: copied, not drawn; a PiP and the overlay still go on top.
    uint32_t main = solid_texture(gl, kWidth, kHeight, kBlue, kRed);
    uint32_t pip = solid_texture(gl, 4, 4, kGreen);
    Pip pips[] = {{pip, {40, 4, 16, 12}}};
    for (int frame = 0; frame < 2; ++frame) {
      auto drawn = renderer.draw(main, pips, output_scene(), empty_overlay());
      ASSERT_TRUE(drawn) << drawn.error();
    }
    auto rgba = capture(renderer);
    EXPECT_EQ(pixel(rgba, kWidth, 0, 0), kBlue);
    // kHeight / 2 = 24: row 23 is the last blue row and row 24 the first red one.
    EXPECT_EQ(pixel(rgba, kWidth, kWidth - 1, kHeight / 2 - 1), kBlue);
    EXPECT_EQ(pixel(rgba, kWidth, 0, kHeight / 2), kRed);
    EXPECT_EQ(pixel(rgba, kWidth, kWidth - 1, kHeight - 1), kRed);
    EXPECT_EQ(pixel(rgba, kWidth, 40, 4), kGreen);
    EXPECT_EQ(pixel(rgba, kWidth, 39, 4), kBlue);
    // A main picture of another size is scaled over the whole output instead.
    uint32_t small = solid_texture(gl, kWidth / 2, kHeight, kRed, kBlue);
    ASSERT_TRUE(renderer.draw(small, {}, output_scene(), empty_overlay()));
    rgba = capture(renderer);
    EXPECT_EQ(pixel(rgba, kWidth, kWidth - 1, 0), kRed);
    EXPECT_EQ(pixel(rgba, kWidth, kWidth - 1, kHeight - 1), kBlue);
    // Two copied frames and one scaled frame.
    EXPECT_EQ(renderer.frames(), 3u);
    GLuint textures[] = {main, pip, small};
    gl.DeleteTextures(3, textures);
  });
}

// The bindings a filter might have in place when it calls the renderer.
struct FilterState {
  // The renderer must hand back exactly these bindings and framebuffer on every return path.
  Bindings bindings;
  uint32_t framebuffer = 0;
};

// Restoring after saving puts the caller's active unit back, so the snapshot describes the
// filter's state and taking it changes nothing.
FilterState filter_state(const GstGLFuncs& gl) {
  FilterState state;
  state.bindings = Bindings::save(gl);
  state.bindings.restore(gl);  // saving selected unit 0
  GLint framebuffer = 0;
  gl.GetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
  state.framebuffer = static_cast<uint32_t>(framebuffer);
  return state;
}

// Compares every saved binding; the framebuffer is compared separately in the test.
bool operator==(const Bindings& a, const Bindings& b) {
  return a.vertex_array == b.vertex_array && a.array_buffer == b.array_buffer &&
         a.pixel_unpack_buffer == b.pixel_unpack_buffer && a.renderbuffer == b.renderbuffer &&
         a.active_texture == b.active_texture && a.texture_2d == b.texture_2d;
}

TEST_F(RenderGl, EveryWayOutOfADrawPutsTheFiltersBindingsBack) {
  with_renderer([](Renderer& renderer, const GstGLFuncs& gl) {
    uint32_t main = solid_texture(gl, 4, 4, kBlue);
    // Unusual bindings, none of them the renderer's own.
    GLuint array = 0, buffers[2] = {0, 0}, renderbuffer = 0;
    gl.GenVertexArrays(1, &array);
    gl.GenBuffers(2, buffers);
    gl.GenRenderbuffers(1, &renderbuffer);
    uint32_t bound = solid_texture(gl, 2, 2, kRed);
    gl.BindVertexArray(array);
    gl.BindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[1]);
    gl.BindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, bound);
    // Unit 3 active while unit 0 holds `bound`: the renderer has to restore both the active unit
    // and unit 0's texture, not just one of them.
    gl.ActiveTexture(GL_TEXTURE3);
    const FilterState before = filter_state(gl);
    ASSERT_EQ(before.bindings.active_texture, static_cast<uint32_t>(GL_TEXTURE3));

    struct Case {
      const char* error;  // empty: the draw succeeds
      uint32_t main;
      std::vector<Pip> pips;
      std::optional<overlay::Frame> frame;
    };
    overlay::Frame unknown_model = empty_overlay();
    unknown_model.model_rect = scene::Rect{0, 0, 8, 8};
    unknown_model.model_name = "absent";
    // One successful draw and three failing paths: a zero main texture, a zero PiP texture and an
    // overlay naming a model that is not loaded.
    const Case cases[] = {
        {"", main, {}, empty_overlay()},
        {"missing main GL texture", 0, {}, empty_overlay()},
        {"missing PiP GL texture", main, {{0, {0, 0, 8, 8}}}, empty_overlay()},
        {"selected native model asset is absent", main, {}, unknown_model},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      auto drawn = renderer.draw(c.main, c.pips, output_scene(), c.frame);
      EXPECT_EQ(drawn ? std::string() : drawn.error(), c.error);
      // Checked after every case, failures included, along with an empty GL error queue.
      const FilterState after = filter_state(gl);
      EXPECT_TRUE(after.bindings == before.bindings);
      EXPECT_EQ(after.framebuffer, before.framebuffer);
      EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    // The test's own bindings are undone before deleting the objects they point to.
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindVertexArray(0);
    gl.DeleteVertexArrays(1, &array);
    gl.DeleteBuffers(2, buffers);
    gl.DeleteRenderbuffers(1, &renderbuffer);
    GLuint textures[] = {main, bound};
    gl.DeleteTextures(2, textures);
  });
}

TEST_F(RenderGl, MovedFromRendererHasNothingToDelete) {
  context_->run([&] {
    const GstGLFuncs& gl = context_->gl();
    Target target = Target::create(gl, kWidth, kHeight);
    auto created = Renderer::create(context_->get(), prepared_);
    ASSERT_TRUE(created) << created.error();
    // The moved-to renderer must own every GL object; releasing the moved-from one must then
    // delete nothing.
    Renderer moved = std::move(*created);
    created->release();  // the moved-from renderer must not delete what `moved` now owns
    uint32_t main = solid_texture(gl, 4, 4, kBlue);
    scene::Scene scene = output_scene();
    scene.logo_rect = {0, 0, 8, 8};
    // With no overlay frame the static yellow logo is drawn at the scene's logo rect, so it shows
    // whether the moved renderer still has its textures.
    auto drawn = moved.draw(main, {}, scene, std::nullopt);
    EXPECT_TRUE(drawn) << drawn.error();
    EXPECT_EQ(pixel(capture(moved), kWidth, 2, 2), (Rgba{255, 255, 0, 255}));
    EXPECT_EQ(pixel(capture(moved), kWidth, 30, 30), kBlue);
    moved.release();
    gl.DeleteTextures(1, &main);
    target.release(gl);
  });
}

TEST_F(RenderGl, HiddenMainVideoLeavesOpaqueBlackUnderThePip) {
  with_renderer([](Renderer& renderer, const GstGLFuncs& gl) {
    uint32_t pip = solid_texture(gl, 4, 4, kGreen);
    Pip pips[] = {{pip, {0, 0, 8, 8}}};
    scene::Scene scene = output_scene();
    scene.main_visible = false;
    // The main texture is not needed, and not even checked, when main video is hidden.
    auto drawn = renderer.draw(0, pips, scene, empty_overlay());
    ASSERT_TRUE(drawn) << drawn.error();
    auto rgba = capture(renderer);
    EXPECT_EQ(pixel(rgba, kWidth, 4, 4), kGreen);
    // Opaque black, not transparent, fills the output outside the PiP.
    EXPECT_EQ(pixel(rgba, kWidth, 30, 30), kBlack);
    EXPECT_EQ(pixel(rgba, kWidth, kWidth - 1, kHeight - 1), kBlack);
    gl.DeleteTextures(1, &pip);
  });
}

TEST_F(RenderGl, MissingTexturesFailTheFrameBeforeLaterQuads) {
  with_renderer([](Renderer& renderer, const GstGLFuncs& gl) {
    uint32_t main = solid_texture(gl, 4, 4, kBlue);
    uint32_t pip = solid_texture(gl, 4, 4, kGreen);
    // The first PiP's texture is 0; failing there means the second PiP, whose rect covers 20..27,
    // is never drawn, while the main picture already was.
    Pip pips[] = {{0, {0, 0, 8, 8}}, {pip, {20, 20, 8, 8}}};
    auto drawn = renderer.draw(main, pips, output_scene(), empty_overlay());
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error(), "missing PiP GL texture");
    EXPECT_EQ(pixel(capture(renderer), kWidth, 24, 24), kBlue);

    // The same renderer right after a failure, now failing on the main texture.
    drawn = renderer.draw(0, {}, output_scene(), empty_overlay());
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error(), "missing main GL texture");

    // The renderer keeps working after failed frames.
    drawn = renderer.draw(main, std::span(pips).subspan(1), output_scene(), empty_overlay());
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_EQ(pixel(capture(renderer), kWidth, 24, 24), kGreen);
    // Only the third draw succeeded, so just one frame is counted.
    EXPECT_EQ(renderer.frames(), 1u);
    GLuint textures[] = {main, pip};
    gl.DeleteTextures(2, textures);
  });
}

// Pixels of row `y` between x0 and x1 (exclusive) that differ from `background`.
int covered(const std::vector<uint8_t>& rgba, int32_t y, int32_t x0, int32_t x1, Rgba background) {
  int count = 0;
  for (int32_t x = x0; x < x1; ++x) count += pixel(rgba, kWidth, x, y) != background;
  return count;
}

TEST_F(RenderGl, ModelTargetIsDrawnUprightAtItsRect) {
  with_renderer([](Renderer& renderer, const GstGLFuncs& gl) {
    uint32_t main = solid_texture(gl, 4, 4, kBlue);
    scene::Scene scene = output_scene();
    // A 40x40 rect at (8, 4), whose middle is (28, 24), the pixel checked below.
    scene.model_rect = {8, 4, 40, 40};
    // Logo and text sit at the right edge, away from the model rect, so they cannot add to its
    // coverage.
    scene.logo_rect = {60, 0, 2, 2};
    scene.text_rect = {60, 40, 2, 2};
    auto drawn = renderer.draw(main, {}, scene, std::nullopt);
    ASSERT_TRUE(drawn) << drawn.error();
    auto rgba = capture(renderer);
    // The red triangle, tone-mapped, in the middle of the model rect; clear corners.
    Rgba centre = pixel(rgba, kWidth, 28, 24);
    // Thresholds rather than exact red because the model picture is tone-mapped.
    EXPECT_GT(centre[0], 150);
    EXPECT_LT(centre[2], 60);
    // Pixels near the rect's corners stay blue: the model picture is transparent where the
    // triangle does not reach.
    EXPECT_EQ(pixel(rgba, kWidth, 9, 5), kBlue);
    EXPECT_EQ(pixel(rgba, kWidth, 46, 42), kBlue);
    // Apex up: narrow near the top of the rect, wide near its bottom.
    std::vector<int> rows;
    for (int32_t y = 4; y < 44; ++y)
      if (covered(rgba, y, 8, 48, kBlue) > 0) rows.push_back(y);
    ASSERT_GE(rows.size(), 8u);
    // Widths are taken one row in from each end of the covered span; the bottom must exceed the
    // top by more than 4 pixels, which only an apex-up picture gives.
    EXPECT_GT(covered(rgba, rows.back() - 1, 8, 48, kBlue),
              covered(rgba, rows.front() + 1, 8, 48, kBlue) + 4);
    // Without an overlay frame the static logo and text are drawn at the scene's rects.
    EXPECT_EQ(pixel(rgba, kWidth, 61, 1), (Rgba{255, 255, 0, 255}));
    EXPECT_EQ(pixel(rgba, kWidth, 61, 41), (Rgba{255, 0, 255, 255}));
    gl.DeleteTextures(1, &main);
  });
}

// Interval 0 makes every frame render the model afresh unless a test passes a longer one.
overlay::Frame model_overlay(std::string name, uint64_t interval_ms,
                             std::optional<std::array<float, 4>> attitude) {
  overlay::Frame frame = empty_overlay();
  frame.model_name = std::move(name);
  frame.model_rect = scene::Rect{8, 4, 40, 40};
  frame.model_interval_ms = std::chrono::milliseconds(interval_ms);
  frame.attitude = attitude;
  return frame;
}

void expect_quat(const Quat& actual, const Quat& expected) {
  // Tighter than the math tests' 1e-5, since here stored attitudes are expected to be copied, not
  // computed.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6) << "component " << i;
}

// The caller puts the frame's attitude in place of the scene's quaternion.
scene::Scene with_attitude(const overlay::Frame& frame) {
  scene::Scene scene = output_scene();
  if (frame.attitude) scene.quaternion = *frame.attitude;
  return scene;
}

TEST_F(RenderGl, ModelSwitchesByNameAndResetsSmoothing) {
  with_renderer([](Renderer& renderer, const GstGLFuncs& gl) {
    uint32_t main = solid_texture(gl, 4, 4, kBlue);
    // 90 degrees about z and 90 degrees about x, so smoothing between them shows in the z
    // component.
    const Quat first = {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)};
    const Quat second = {std::sqrt(0.5f), 0, 0, std::sqrt(0.5f)};

    // An unknown name fails every frame until the name changes.
    for (int i = 0; i < 2; ++i) {
      overlay::Frame absent = model_overlay("absent", 0, first);
      auto drawn = renderer.draw(main, {}, with_attitude(absent), absent);
      ASSERT_FALSE(drawn);
      EXPECT_EQ(drawn.error(), "selected native model asset is absent");
    }

    // Before any attitude the model is drawn with the identity, and none is stored.
    overlay::Frame frame = model_overlay("green", 0, std::nullopt);
    ::testing::internal::CaptureStderr();
    auto drawn = renderer.draw(main, {}, with_attitude(frame), frame);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_THAT(err,
                HasSubstr("Native model selected: green; triangles=1; embeddedTexture=None\n"));
    EXPECT_EQ(renderer.model_name(), "green");
    // A frame without attitude draws with the identity and leaves the stored attitude empty.
    EXPECT_FALSE(renderer.attitude());
    Rgba centre = pixel(capture(renderer), kWidth, 28, 24);
    // The green triangle's picture: its green channel exceeds red and blue by more than 50.
    EXPECT_GT(centre[1], centre[0] + 50);
    EXPECT_GT(centre[1], centre[2] + 50);

    frame = model_overlay("green", 0, first);
    ASSERT_TRUE(renderer.draw(main, {}, with_attitude(frame), frame));
    ASSERT_TRUE(renderer.attitude());
    // The first attitude for a model is stored unsmoothed.
    expect_quat(*renderer.attitude(), first);
    frame = model_overlay("green", 0, second);
    ASSERT_TRUE(renderer.draw(main, {}, with_attitude(frame), frame));
    // The second attitude has z = 0, so a z still above 0.1 shows one smoothing step, not a jump.
    EXPECT_GT(std::abs((*renderer.attitude())[2]), 0.1);  // smoothed toward it, not there

    // A frame without attitude keeps the smoothed one.
    Quat kept = *renderer.attitude();
    frame = model_overlay("green", 0, std::nullopt);
    ASSERT_TRUE(renderer.draw(main, {}, with_attitude(frame), frame));
    // Exact equality: a frame without attitude does not smooth again.
    EXPECT_EQ(*renderer.attitude(), kept);

    // The first attitude after a switch is taken as it is.
    frame = model_overlay("red", 0, second);
    ASSERT_TRUE(renderer.draw(main, {}, with_attitude(frame), frame));
    EXPECT_EQ(renderer.model_name(), "red");
    // Switching to "red" reset smoothing, so `second` is stored exactly instead of blended with
    // the green model's attitude.
    expect_quat(*renderer.attitude(), second);
    gl.DeleteTextures(1, &main);
  });
}

TEST_F(RenderGl, ModelIsRenderedOncePerRefreshInterval) {
  with_renderer([](Renderer& renderer, const GstGLFuncs& gl) {
    uint32_t main = solid_texture(gl, 4, 4, kBlue);
    const Quat first = {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)};
    const Quat second = {std::sqrt(0.5f), 0, 0, std::sqrt(0.5f)};
    // 3,600,000 ms is one hour, so the next draw certainly falls inside the interval.
    overlay::Frame frame = model_overlay("red", 3'600'000, first);
    ASSERT_TRUE(renderer.draw(main, {}, with_attitude(frame), frame));
    expect_quat(*renderer.attitude(), first);
    auto before = capture(renderer);
    // Within the interval the last model picture is composited again, the attitude unused.
    frame = model_overlay("red", 3'600'000, second);
    ASSERT_TRUE(renderer.draw(main, {}, with_attitude(frame), frame));
    // Still `first`: the attitude is consumed only when the model is actually rendered.
    expect_quat(*renderer.attitude(), first);
    EXPECT_EQ(capture(renderer), before);
    // A frame that hides the model neither renders nor composites it.
    frame.model_rect.reset();
    ASSERT_TRUE(renderer.draw(main, {}, with_attitude(frame), frame));
    // The rect's middle is back to the blue video.
    EXPECT_EQ(pixel(capture(renderer), kWidth, 28, 24), kBlue);
    gl.DeleteTextures(1, &main);
  });
}

TEST_F(RenderGl, OverlayItemsAreUploadedOnlyForANewRevision) {
  with_renderer([](Renderer& renderer, const GstGLFuncs& gl) {
    uint32_t main = solid_texture(gl, 4, 4, kBlue);
    auto green = std::make_shared<const assets::Image>(image(4, 4, kGreen));
    // Half-transparent red blends over the video.
    auto red = std::make_shared<const assets::Image>(image(4, 4, {255, 0, 0, 128}));
    overlay::Frame frame = empty_overlay();
    // Green at x 0..9 and half-transparent red at x 20..29, both on rows 0..9.
    frame.items = {{green, {0, 0, 10, 10}}, {red, {20, 0, 10, 10}}};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(renderer.draw(main, {}, output_scene(), frame));
    // Three draws of one revision upload each item once: two uploads.
    EXPECT_EQ(renderer.item_uploads(), 2u);
    auto rgba = capture(renderer);
    EXPECT_EQ(pixel(rgba, kWidth, 5, 5), kGreen);
    Rgba blended = pixel(rgba, kWidth, 25, 5);
    // Alpha 128 of 255 is about 0.502: red gives 255 * 0.502 ≈ 128, blue keeps 255 * 0.498 ≈ 127.
    EXPECT_NEAR(blended[0], 128, 2);
    EXPECT_NEAR(blended[2], 127, 2);

    // A new revision replaces the items: the old one disappears.
    frame.revision = 2;
    // Revision 2 uploads its single item, making three uploads in all.
    frame.items = {{red, {40, 20, 10, 10}}};
    ASSERT_TRUE(renderer.draw(main, {}, output_scene(), frame));
    EXPECT_EQ(renderer.item_uploads(), 3u);
    rgba = capture(renderer);
    // The old green item at (0, 0) is gone, not kept alongside the new one.
    EXPECT_EQ(pixel(rgba, kWidth, 5, 5), kBlue);
    // The new item covers x 40..49 and y 20..29.
    EXPECT_NEAR(pixel(rgba, kWidth, 45, 25)[0], 128, 2);
    gl.DeleteTextures(1, &main);
  });
}

TEST_F(RenderGl, OverlayLogoIsReplacedByItsKey) {
  with_renderer([](Renderer& renderer, const GstGLFuncs& gl) {
    uint32_t main = solid_texture(gl, 4, 4, kBlue);
    overlay::Frame frame = empty_overlay();
    // A key and rect but no image, so the frame fails.
    frame.logo_rect = scene::Rect{0, 0, 8, 8};
    frame.logo_key = "/logos/a.png";
    auto drawn = renderer.draw(main, {}, output_scene(), frame);
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error(), "active overlay logo pixels are missing");

    frame.logo = std::make_shared<const assets::Image>(image(2, 2, kGreen));
    ASSERT_TRUE(renderer.draw(main, {}, output_scene(), frame));
    EXPECT_EQ(pixel(capture(renderer), kWidth, 4, 4), kGreen);
    // Same key: the uploaded logo stays, whatever image the frame carries.
    frame.logo = std::make_shared<const assets::Image>(image(2, 2, kRed));
    ASSERT_TRUE(renderer.draw(main, {}, output_scene(), frame));
    EXPECT_EQ(pixel(capture(renderer), kWidth, 4, 4), kGreen);
    // A new key makes the renderer upload the image the frame carries now, the red one.
    frame.logo_key = "/logos/b.png";
    ASSERT_TRUE(renderer.draw(main, {}, output_scene(), frame));
    EXPECT_EQ(pixel(capture(renderer), kWidth, 4, 4), kRed);
    gl.DeleteTextures(1, &main);
  });
}

TEST_F(RenderGl, QualificationReadbackIsTakenOnTheThirtiethFrameOnly) {
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "flag set" : "flag clear");
    // Set on every pass because SetUp runs only once for both passes.
    prepared_.qualification = flag;
    with_renderer([flag](Renderer& renderer, const GstGLFuncs& gl) {
      uint32_t blue = solid_texture(gl, 4, 4, kBlue);
      uint32_t red = solid_texture(gl, 4, 4, kRed);
      // Frames 1..29 red, frame 30 blue, 31..33 red: a blue readback proves it was taken on frame
      // 30 and not later.
      for (int frame = 1; frame <= 29; ++frame)
        ASSERT_TRUE(renderer.draw(red, {}, output_scene(), empty_overlay()));
      // Nothing is read back before the 30th frame.
      EXPECT_FALSE(renderer.qualification_readback());
      ASSERT_TRUE(renderer.draw(blue, {}, output_scene(), empty_overlay()));
      for (int frame = 31; frame <= 33; ++frame)
        ASSERT_TRUE(renderer.draw(red, {}, output_scene(), empty_overlay()));
      EXPECT_EQ(renderer.frames(), 33u);
      ASSERT_EQ(renderer.qualification_readback().has_value(), flag);
      if (flag) {
        const auto& readback = *renderer.qualification_readback();
        ASSERT_EQ(readback.size(), size_t(kWidth * kHeight * 4));
        EXPECT_EQ(pixel(readback, kWidth, 10, 10), kBlue);  // the 30th frame's picture
      }
      GLuint textures[] = {blue, red};
      gl.DeleteTextures(2, textures);
    });
  }
}

TEST_F(RenderGl, ReleaseTaskEmptiesTheSlotAndReportsStatistics) {
  prepared_.qualification = true;
  auto slot = std::make_shared<RendererSlot>();
  context_->run([&] {
    const GstGLFuncs& gl = context_->gl();
    Target target = Target::create(gl, kWidth, kHeight);
    uint32_t main = solid_texture(gl, 4, 4, kGreen);
    // The slot's lock is held while the renderer is installed, as the pipeline's draw callback
    // does.
    std::lock_guard lock(slot->mutex);
    auto renderer = Renderer::create(context_->get(), prepared_);
    ASSERT_TRUE(renderer) << renderer.error();
    // Thirty frames reach the qualification readback frame.
    for (int i = 0; i < 30; ++i)
      ASSERT_TRUE(renderer->draw(main, {}, output_scene(), std::nullopt));
    slot->renderer = std::move(*renderer);
    gl.DeleteTextures(1, &main);
    target.release(gl);
  });

  std::optional<std::vector<uint8_t>> readback;
  ::testing::internal::CaptureStderr();
  // release_renderer takes the renderer out of the slot, writes its statistics to stderr and
  // returns the qualification readback if one was taken.
  context_->run([&] { readback = release_renderer(*slot); });
  std::string err = ::testing::internal::GetCapturedStderr();
  // Thirty frames and one readback, each mean printed in milliseconds with three decimals.
  EXPECT_THAT(err,
              ::testing::MatchesRegex("GL frames=30; mean GPU draw=[0-9]+\\.[0-9]{3} ms; "
                                      "mean synchronized callback=[0-9]+\\.[0-9]{3} ms; "
                                      "qualification readbacks=1 time=[0-9]+\\.[0-9]{3} ms\n"));
  ASSERT_TRUE(readback);
  // The green main texture filled the output on the 30th frame.
  EXPECT_EQ(pixel(*readback, kWidth, 1, 1), kGreen);
  EXPECT_FALSE(slot->renderer);

  // A second release finds the slot empty and writes nothing.
  ::testing::internal::CaptureStderr();
  context_->run([&] { readback = release_renderer(*slot); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(readback);
}

TEST_F(RenderGl, ReleaseWithoutFramesDividesByOne) {
  RendererSlot slot;
  context_->run([&] {
    auto renderer = Renderer::create(context_->get(), prepared_);
    ASSERT_TRUE(renderer) << renderer.error();
    slot.renderer = std::move(*renderer);
  });
  ::testing::internal::CaptureStderr();
  // No frames drawn, so no readback; the statistics below print 0.000 rather than coming from a
  // division by zero.
  context_->run([&] { EXPECT_FALSE(release_renderer(slot)); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "GL frames=0; mean GPU draw=0.000 ms; mean synchronized callback=0.000 ms; "
            "qualification readbacks=0 time=0.000 ms\n");
}

TEST_F(RenderGl, ProgramsCompileAsGlsl410AndReportTheirLogs) {
  context_->run([&] {
    const GstGLFuncs& gl = context_->gl();
    constexpr const char* kFragment =
        "#version 330 core\nout vec4 color;void main(){color=vec4(1);}";
    // Doubles need GLSL 4.00: this compiles only because the version line is raised.
    auto raised = program(gl,
                          "#version 330 core\nvoid main(){double d=1.0lf;"
                          "gl_Position=vec4(float(d));}",
                          kFragment);
    ASSERT_TRUE(raised) << raised.error();
    gl.DeleteProgram(*raised);

    // A compile failure's error carries the compiler log, which names the unknown identifier.
    auto compile = program(gl, "#version 330 core\nvoid main(){undefined_thing;}", kFragment);
    ASSERT_FALSE(compile);
    EXPECT_THAT(compile.error(), HasSubstr("undefined_thing"));

    // Compiles fine but fails to link: declared_only is declared and never defined, and the link
    // log names it.
    auto link = program(gl, "#version 330 core\nvoid main(){gl_Position=vec4(0);}",
                        "#version 330 core\nout vec4 color;vec4 declared_only();"
                        "void main(){color=declared_only();}");
    ASSERT_FALSE(link);
    EXPECT_THAT(link.error(), HasSubstr("declared_only"));
    // Neither failure leaves an error in the GL queue.
    EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
  });
}

TEST_F(RenderGl, TextureRefusesPixelsOfTheWrongSize) {
  context_->run([&] {
    // A 2x2 RGBA image needs 2 * 2 * 4 = 16 bytes; 15 is one short.
    std::vector<uint8_t> pixels(15);
    auto id = texture(context_->gl(), 2, 2, pixels);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "RGBA image of 2x2 needs 16 bytes, has 15");
  });
}

const std::filesystem::path kFbx = "/usr/share/assimp/models/FBX";

// Sums covered() over every row of `rect`.
int covered_in(const std::vector<uint8_t>& rgba, const scene::Rect& rect, Rgba background) {
  int count = 0;
  for (int32_t y = rect.y; y < rect.y + rect.height; ++y)
    count += covered(rgba, y, rect.x, rect.x + rect.width, background);
  return count;
}

TEST_F(RenderGl, DrawsFbxModelsAndTheNavballsEmbeddedTexture) {
  auto cube = assets::model(kFbx / "phong_cube.fbx", false, 300);
  ASSERT_TRUE(cube) << cube.error();
  auto navball =
      assets::model(kFbx / "embedded_ascii/box_embedded_texture_fragmented.fbx", true, 150);
  ASSERT_TRUE(navball) << navball.error();
  ASSERT_TRUE(navball->texture);
  // Read before `navball` is moved into the shared model.
  uint32_t texture_width = navball->texture->width;
  prepared_.model = std::make_shared<const assets::Model>(std::move(*cube));
  prepared_.models = {{"QM5", prepared_.model},
                      {"Navball", std::make_shared<const assets::Model>(std::move(*navball))}};
  with_renderer([&](Renderer& renderer, const GstGLFuncs& gl) {
    uint32_t main = solid_texture(gl, 4, 4, kBlue);
    const scene::Rect rect = {8, 4, 40, 40};
    for (const char* name : {"QM5", "Navball"}) {
      SCOPED_TRACE(name);
      // About unit length: 0.01 + 0.04 + 0.09 + 0.859 ≈ 0.999.
      overlay::Frame frame = model_overlay(name, 0, Quat{0.1f, 0.2f, 0.3f, 0.927f});
      ::testing::internal::CaptureStderr();
      auto drawn = renderer.draw(main, {}, with_attitude(frame), frame);
      std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(drawn) << drawn.error();
      // Only the navball model has an embedded texture, logged as Some(width); the cube logs None.
      std::string texture = name == std::string("Navball")
                                ? "Some(" + std::to_string(texture_width) + ")"
                                : std::string("None");
      EXPECT_THAT(err, HasSubstr(std::string("Native model selected: ") + name +
                                 "; triangles=12; embeddedTexture=" + texture + "\n"));
      int count = covered_in(capture(renderer), rect, kBlue);
      // More than 100 pixels shows the model drew; fewer than all 1600 shows it did not flood the
      // rect.
      EXPECT_GT(count, 100);
      EXPECT_LT(count, 40 * 40);
    }
    gl.DeleteTextures(1, &main);
  });
}

// The overlay's own frame, painted with a real font: free text, the attitude model and an
// attitude from the telemetry, each at the rect the parent placed it.
TEST_F(RenderGl, DrawsAFrameBuiltByTheOverlay) {
  // A larger output than kWidth x kHeight so text at font size 50 has room.
  constexpr int32_t kW = 320, kH = 240;
  scene::Scene scene = output_scene();
  scene.width = kW;
  scene.height = kH;
  scene.font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  // Only the name matters to the renderer, which takes the "red" model from prepared_.models; the
  // path is never loaded.
  scene.model_assets["red"] = {"/unused/red.fbx", 1};
  auto made = overlay::Overlay::create(scene);
  ASSERT_TRUE(made) << made.error();
  nlohmann::json config = {{"overlayEnabled", true},
                           {"fields", nlohmann::json::array()},
                           {"overlayOneText", "HELLO"},
                           {"overlayHeadingBar", false},
                           {"overlayModel", true},
                           {"rovModel", "red"},
                           {"modelRefresh", 10},
                           {"overlayModelScale", 40},
                           {"logoPath", ""},
                           {"overlayColor", "#00ff88"},
                           {"overlayFontSize", 50}};
  nlohmann::json data = {
      {"attitude",
       {{"hasQuaternion", true}, {"quaternion", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}}};
  // Coordinates are fractions of the output: the text item becomes 160x60 at (0, 0), and the
  // attitude item 0.3 * 320 = 96 by 0.4 * 240 = 96 at (160, 120).
  nlohmann::json items = {{{"key", "overlayOneText"},
                           {"x", 0},
                           {"y", 0},
                           {"w", 0.5},
                           {"h", 0.25},
                           {"lines", {"HELLO"}}},
                          {{"key", "$attitude"}, {"x", 0.5}, {"y", 0.5}, {"w", 0.3}, {"h", 0.4}}};
  auto applied = made->execute(
      "overlay.frame.set", {{"config", config}, {"data", data}, {"layout", {{"items", items}}}});
  ASSERT_TRUE(applied) << applied.error();
  auto frame = made->snapshot();
  ASSERT_TRUE(frame && *frame);
  ASSERT_TRUE((*frame)->model_rect);
  const scene::Rect text = {0, 0, 160, 60};
  const scene::Rect model = *(*frame)->model_rect;
  EXPECT_EQ(model, (scene::Rect{160, 120, 96, 96}));

  context_->run([&] {
    const GstGLFuncs& gl = context_->gl();
    Target target = Target::create(gl, kW, kH);
    auto renderer = Renderer::create(context_->get(), prepared_);
    ASSERT_TRUE(renderer) << renderer.error();
    uint32_t main = solid_texture(gl, 4, 4, kBlue);
    // The caller puts the frame's attitude in place of the scene's quaternion, as with_attitude
    // does.
    if (auto attitude = (*frame)->attitude) scene.quaternion = *attitude;
    auto drawn = renderer->draw(main, {}, scene, *frame);
    ASSERT_TRUE(drawn) << drawn.error();
    auto rgba = renderer->capture_pixels(kW, kH);
    ASSERT_TRUE(rgba) << rgba.error();
    int text_pixels = 0, text_colour = 0, elsewhere = 0, model_pixels = 0;
    for (int32_t y = 0; y < kH; ++y)
      for (int32_t x = 0; x < kW; ++x) {
        Rgba p = pixel(*rgba, kW, x, y);
        // The text rect starts at the origin, so only its far edges need checking.
        bool in_text = x < text.x + text.width && y < text.y + text.height;
        bool in_model =
            x >= model.x && x < model.x + model.width && y >= model.y && y < model.y + model.height;
        // Background pixels count nowhere.
        if (p == kBlue) continue;
        if (in_text) {
          ++text_pixels;
          text_colour += p[1] > 128;  // the text colour, #00ff88, over the video
        } else if (in_model) {
          ++model_pixels;
        } else {
          ++elsewhere;
        }
      }
    EXPECT_GT(text_pixels, 50);
    EXPECT_GT(text_colour, 10);
    EXPECT_GT(model_pixels, 500);
    // Nothing may be drawn outside the text and model rects.
    EXPECT_EQ(elsewhere, 0);
    EXPECT_EQ(renderer->model_name(), "red");
    gl.DeleteTextures(1, &main);
    renderer->release();
    target.release(gl);
  });
}

TEST_F(RenderGl, GlErrorsAreReportedWithTheStepThatRaisedThem) {
  with_renderer([&](Renderer& renderer, const GstGLFuncs& gl) {
    uint32_t main = solid_texture(gl, 4, 4, kBlue);
    // A query object the renderer does not own, started by the second case to collide with the
    // renderer's own timer.
    GLuint foreign_query = 0;
    gl.GenQueries(1, &foreign_query);
    struct Case {
      const char* error;
      // Each case's error names the step that saw the GL error, followed by the glGetError code in
      // hex.
      std::function<void()> before;  // puts GL in the state that fails
      std::function<void()> after;   // takes it out again
      scene::Rect pip_rect = {0, 0, 8, 8};
      int32_t width = kWidth;
    };
    const Case cases[] = {
        // An error left by someone else is not blamed on this frame's drawing.
        {"GL entry: 0x500", [&] { gl.Enable(0xFFFF); }, [] {}},
        // Another time query already running on the context.
        {"GL timer begin: 0x502", [&] { gl.BeginQuery(GL_TIME_ELAPSED, foreign_query); },
         [&] { gl.EndQuery(GL_TIME_ELAPSED); }},
        {"GL main quad: 0x501", [] {}, [] {}, {0, 0, 8, 8}, -1},
        {"GL PiP quad: 0x501", [] {}, [] {}, {0, 0, -8, 8}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      c.before();
      scene::Scene scene = output_scene();
      scene.width = c.width;
      Pip pips[] = {{main, c.pip_rect}};
      auto drawn = renderer.draw(main, pips, scene, empty_overlay());
      c.after();
      ASSERT_FALSE(drawn);
      EXPECT_EQ(drawn.error(), c.error);
      // The renderer drains the error it reports, so none is left for the next case.
      EXPECT_EQ(gl.GetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    // None of the failures broke the renderer.
    auto drawn = renderer.draw(main, {}, output_scene(), empty_overlay());
    ASSERT_TRUE(drawn) << drawn.error();
    // Only this draw succeeded, so frames() is 1.
    EXPECT_EQ(renderer.frames(), 1u);

    // A readback from a framebuffer that cannot be read.
    GLuint empty = 0;
    // A framebuffer with no attachments cannot be read, so the readback fails with the step's
    // name.
    gl.GenFramebuffers(1, &empty);
    gl.BindFramebuffer(GL_FRAMEBUFFER, empty);
    auto pixels = renderer.capture_pixels(kWidth, kHeight);
    ASSERT_FALSE(pixels);
    EXPECT_EQ(pixels.error(), "GL snapshot readback: 0x506");
    gl.DeleteFramebuffers(1, &empty);
    gl.DeleteQueries(1, &foreign_query);
    gl.DeleteTextures(1, &main);
  });
}

}  // namespace
}  // namespace render
