// Decisions of the frame cadence that need no pipeline: which scene a frame is drawn
// with, where the picture-in-picture comes from, and the evidence deadline and duration.
#include <gtest/gtest.h>

#include "cadence/draw.hpp"
#include "cadence/evidence.hpp"

namespace cadence {
namespace {

using namespace std::chrono_literals;

// Every scene-choice row compares its drawn size with these 640x360 dimensions, and PipPlacement
// expects this exact pip_rect back.
scene::Scene scene_of(int32_t width, int32_t height) {
  scene::Scene scene;
  scene.width = width;
  scene.height = height;
  scene.pip_rect = {10, 20, 30, 40};
  return scene;
}

// One row of choose_scene input: the size the filter draws, whether the run has assigned inputs,
// the frame's revision, the scene's current revision, the last rendered revision, and the two
// expected flags.
struct ChoiceCase {
  const char* name;
  int32_t width, height;  // the size the filter draws
  bool assigned;
  uint64_t frame_revision, revision, rendered;
  bool previous, newer;
};

class SceneChoiceTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(SceneChoiceTest, PicksTheSceneOfTheFrame) {
  const auto& c = GetParam();
  const auto choice = choose_scene(scene_of(640, 360), c.width, c.height, c.assigned,
                                   c.frame_revision, c.revision, c.rendered);
  EXPECT_EQ(choice.previous, c.previous);
  EXPECT_EQ(choice.newer, c.newer);
}

// A drawn size that differs from 640x360 in either dimension picks the previous scene, whatever
// the revisions are. At matching size, newer is expected when revision is past rendered (4 vs 3).
// For an assigned run, the frame's revision must also equal the scene's: with frame 1 and scene 2
// it gets previous, while a files run with the same numbers gets newer. The lambda names each
// instantiated test after its row's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SceneChoiceTest,
    testing::Values(
        ChoiceCase{"current_already_drawn", 640, 360, false, 0, 0, 0, false, false},
        ChoiceCase{"current_not_yet_drawn", 640, 360, false, 3, 4, 3, false, true},
        ChoiceCase{"resize_in_flight_uses_previous", 320, 180, false, 4, 4, 3, true, false},
        ChoiceCase{"height_alone_differs", 640, 180, true, 4, 4, 4, true, false},
        // Files and Vessor runs ignore the frame's revision; assigned runs do not.
        ChoiceCase{"files_older_frame_revision", 640, 360, false, 1, 2, 1, false, true},
        ChoiceCase{"assigned_older_frame_revision", 640, 360, true, 1, 2, 1, true, false},
        ChoiceCase{"assigned_matching_revision", 640, 360, true, 2, 2, 1, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A visible PiP is placed at the scene's own pip_rect, and the swap argument alone sets
// from_main_slot. A hidden PiP gives no placement for either swap value.
TEST(PipPlacement, FollowsVisibilityAndSwap) {
  auto scene = scene_of(640, 360);
  auto placed = pip_placement(scene, false);
  ASSERT_TRUE(placed);
  EXPECT_FALSE(placed->from_main_slot);
  // The extra parentheses keep the braced initializer's commas from splitting the macro arguments.
  EXPECT_EQ(placed->rect, (scene::Rect{10, 20, 30, 40}));

  placed = pip_placement(scene, true);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->from_main_slot);

  // scene_of never sets pip_visible; the placements above succeeded, so its default is visible.
  scene.pip_visible = false;
  EXPECT_FALSE(pip_placement(scene, false));
  EXPECT_FALSE(pip_placement(scene, true));
}

TEST(ClientDraw, FailedDrawIsReportedAndStillAnswersTrue) {
  // GStreamer must be initialised before the element factory is used; ASSERT_TRUE(filter) then
  // fails if glfilterapp is not installed.
  gst_init(nullptr, nullptr);
  auto filter = gst::Ref<GstElement>::adopt(gst_element_factory_make("glfilterapp", nullptr));
  ASSERT_TRUE(filter);
  DrawShared shared;
  shared.renderer = std::make_shared<render::RendererSlot>();
  shared.failure = gst::make_failure_cell();
  // The failure cell is copied out before shared is moved into connect_draw, so the test can still
  // read what the handler records.
  auto failure = shared.failure;
  connect_draw(filter.get(), std::move(shared));
  // Outside a running pipeline the filter has no GL context: the draw fails at once.
  gboolean handled = FALSE;
  // The arguments are a texture id, a width of 64 and a height of 48. The last is where the
  // handler's gboolean answer lands.
  g_signal_emit_by_name(filter.get(), "client-draw", 1u, 64u, 48u, &handled);
  EXPECT_TRUE(handled);  // false would let the filter pass the raw main video on
  EXPECT_EQ(failure->read(), std::optional<std::string>("missing active GL context"));
}

TEST(Evidence, DeadlineIsExclusiveOfTwelveSeconds) {
  const auto start = Clock::time_point{} + 100s;
  // The second argument is the run's duration in seconds, counted from readiness, as the duration
  // tests below show.
  Evidence evidence(start, 5);
  // Exactly 12 s after the start still gives Waiting; the check fails only from 1 ns past that
  // point.
  EXPECT_EQ(evidence.check(start + 12s, 0, true).value(), Evidence::Step::Waiting);
  auto late = evidence.check(start + 12s + 1ns, 0, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "native probe did not produce encoded output within 12 seconds");
  // A fresh Evidence checked first at 12.5 s fails at once, so the deadline holds without an
  // earlier Waiting check.
  EXPECT_FALSE(Evidence(start, 5).check(start + 12500ms, 0, true));
}

// Ten encoded frames count for nothing while the publisher is not ready: the run waits and then
// fails at the deadline as if no output existed.
TEST(Evidence, EncodedOutputWithoutReadyPublisherIsNotEvidence) {
  const auto start = Clock::time_point{} + 100s;
  Evidence evidence(start, 5);
  EXPECT_EQ(evidence.check(start + 1s, 10, false).value(), Evidence::Step::Waiting);
  EXPECT_FALSE(evidence.check(start + 13s, 10, false));
}

// Readiness seen at 12.5 s, past the deadline, still gives BecameReady. After that the deadline no
// longer applies, and 13 s with a 1 s duration is only 0.5 s into the run.
TEST(Evidence, ReadinessAtTheLastMomentBeatsTheDeadline) {
  const auto start = Clock::time_point{} + 100s;
  Evidence evidence(start, 1);
  EXPECT_EQ(evidence.check(start + 12500ms, 1, true).value(), Evidence::Step::BecameReady);
  EXPECT_EQ(evidence.check(start + 13s, 1, true).value(), Evidence::Step::Running);
}

// Readiness at 7 s means a 30 s run finishes at 7 + 30 = 37 s: 1 ns earlier it is still Running,
// and steady_seconds at 37 s is exactly 30.
TEST(Evidence, DurationCountsWholeSecondsFromReadiness) {
  const auto start = Clock::time_point{} + 100s;
  Evidence evidence(start, 30);
  ASSERT_EQ(evidence.check(start + 7s, 1, true).value(), Evidence::Step::BecameReady);
  EXPECT_DOUBLE_EQ(evidence.ready_after_seconds(), 7.0);
  // 30 seconds after the start is only 23 after the evidence.
  EXPECT_EQ(evidence.check(start + 30s, 2, true).value(), Evidence::Step::Running);
  EXPECT_EQ(evidence.check(start + 37s - 1ns, 2, true).value(), Evidence::Step::Running);
  EXPECT_EQ(evidence.check(start + 37s, 2, true).value(), Evidence::Step::Finished);
  EXPECT_DOUBLE_EQ(evidence.steady_seconds(start + 37s), 30.0);
}

// A zero duration never finishes, even 100000 s later. An Evidence that never became ready reports
// 0 steady seconds.
TEST(Evidence, ZeroDurationNeverFinishes) {
  const auto start = Clock::time_point{} + 100s;
  Evidence evidence(start, 0);
  ASSERT_EQ(evidence.check(start, 1, true).value(), Evidence::Step::BecameReady);
  EXPECT_EQ(evidence.check(start + 100000s, 1, true).value(), Evidence::Step::Running);
  EXPECT_DOUBLE_EQ(Evidence(start, 0).steady_seconds(start + 5s), 0.0);
}

}  // namespace
}  // namespace cadence
