// Main-frame submission into a real live appsrc: pacing, once-per-second resubmission,
// coalescing, the swap reset, the revision meta and the caps handed over.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <thread>

#include "cadence/submission.hpp"
#include "pool/pool.hpp"

namespace cadence {
namespace {

using namespace std::chrono_literals;

gst::MiniRef<GstSample> frame(int width, uint8_t fill) {
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, "RGBA", "width", G_TYPE_INT, width, "height",
      G_TYPE_INT, 2, "framerate", GST_TYPE_FRACTION, 60, 1, nullptr));
  auto buffer =
      gst::MiniRef<GstBuffer>::adopt(gst_buffer_new_allocate(nullptr, width * 2 * 4, nullptr));
  gst_buffer_memset(buffer.get(), 0, fill, width * 2 * 4);
  return gst::MiniRef<GstSample>::adopt(gst_sample_new(buffer.get(), caps.get(), nullptr, nullptr));
}

void deliver(input::Slot& slot, int width, uint8_t fill) {
  auto displaced = input::record_frame(slot, frame(width, fill), input::Clock::now());
}

class MainSubmission : public testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    GError* raw = nullptr;
    pipeline_ = gst::Ref<GstElement>::adopt(
        gst_parse_launch("appsrc name=main_frames is-live=true format=time ! appsink name=out "
                         "sync=false async=false",
                         &raw));
    gst::Error error(raw);
    ASSERT_TRUE(pipeline_) << (error ? error->message : "");
    appsrc_ =
        gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "main_frames"));
    sink_ = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "out"));
    ASSERT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    gst_element_get_state(pipeline_.get(), nullptr, nullptr, 5 * GST_SECOND);
    scene::Scene scene;
    scene.fps = 25;
    state_ = std::make_shared<SceneState>(scene);
  }
  void TearDown() override {
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  Submission make(Clock::time_point start) {
    return Submission({pipeline_, appsrc_, {}, state_, main_, pip_, 25, nullptr, nullptr}, start);
  }

  // Waits until `main_frames` has handed its queued frame on: a frame due while one still
  // waits there is held back.
  bool settled() {
    for (int i = 0; i < 500; ++i) {
      if (gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_.get())) == 0) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The buffers that reached the sink so far.
  std::vector<gst::MiniRef<GstSample>> delivered() {
    std::vector<gst::MiniRef<GstSample>> samples;
    while (auto sample = gst::MiniRef<GstSample>::adopt(
               gst_app_sink_try_pull_sample(GST_APP_SINK(sink_.get()), 200 * GST_MSECOND))) {
      samples.push_back(std::move(sample));
    }
    return samples;
  }

  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstElement> appsrc_;
  gst::Ref<GstElement> sink_;
  std::shared_ptr<SceneState> state_;
  std::shared_ptr<input::Slot> main_ = std::make_shared<input::Slot>();
  std::shared_ptr<input::Slot> pip_ = std::make_shared<input::Slot>();
};

TEST_F(MainSubmission, PacesCoalescesResubmitsAndFollowsTheSwap) {
  const auto t0 = Clock::now();
  auto submission = make(t0);
  state_->revision = 7;

  ASSERT_TRUE(submission.step(t0));
  deliver(*main_, 4, 1);
  ASSERT_TRUE(submission.step(t0));  // no PiP frame yet: nothing to draw with
  EXPECT_EQ(submission.stats().submissions, 0u);

  deliver(*pip_, 4, 2);
  ASSERT_TRUE(submission.step(t0));
  EXPECT_EQ(submission.stats().submissions, 1u);
  ASSERT_TRUE(settled());
  ASSERT_TRUE(submission.step(t0 + 10ms));  // the same frame waits
  ASSERT_TRUE(submission.step(t0 + 999ms));
  EXPECT_EQ(submission.stats().submissions, 1u);
  ASSERT_TRUE(submission.step(t0 + 1s));  // an unchanged frame goes again once a second
  EXPECT_EQ(submission.stats().submissions, 2u);

  deliver(*main_, 4, 3);
  deliver(*main_, 4, 4);
  deliver(*main_, 4, 5);  // sequence 4: two frames were replaced before submission
  ASSERT_TRUE(settled());
  ASSERT_TRUE(submission.step(t0 + 1020ms));  // next due is t0 + 1040 ms
  EXPECT_EQ(submission.stats().submissions, 2u);
  ASSERT_TRUE(submission.step(t0 + 1040ms));
  EXPECT_EQ(submission.stats().submissions, 3u);
  EXPECT_EQ(submission.stats().coalesced, 2u);

  // Swapped, the PiP slot (sequence 1, below the last one) becomes the main source.
  state_->swap_sources = true;
  ASSERT_TRUE(settled());
  ASSERT_TRUE(submission.step(t0 + 1080ms));
  EXPECT_EQ(submission.stats().submissions, 4u);
  EXPECT_EQ(submission.stats().coalesced, 2u);
  {
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(state_->coalesced_main_frames, 2u);
  }

  auto samples = delivered();
  ASSERT_EQ(samples.size(), 4u);
  const std::vector<uint8_t> fills = {1, 1, 5, 2};
  auto reference = revision_caps();
  for (size_t i = 0; i < samples.size(); ++i) {
    GstBuffer* buffer = gst_sample_get_buffer(samples[i].get());
    uint8_t first = 0;
    gst_buffer_extract(buffer, 0, &first, 1);
    EXPECT_EQ(first, fills[i]) << i;
    auto* meta = gst_buffer_get_reference_timestamp_meta(buffer, reference.get());
    ASSERT_NE(meta, nullptr) << i;
    EXPECT_EQ(meta->timestamp, 7u);
    EXPECT_FALSE(GST_CLOCK_TIME_IS_VALID(meta->duration));
    EXPECT_TRUE(GST_BUFFER_PTS_IS_VALID(buffer));
    EXPECT_FALSE(GST_BUFFER_DURATION_IS_VALID(buffer));
  }
}

TEST_F(MainSubmission, CapsFollowTheSourceAtTheOutputRate) {
  const auto t0 = Clock::now();
  auto submission = make(t0);
  deliver(*main_, 4, 1);
  deliver(*pip_, 4, 1);
  ASSERT_TRUE(submission.step(t0));
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_app_src_get_caps(GST_APP_SRC(appsrc_.get())));
  ASSERT_TRUE(caps);
  GstStructure* s = gst_caps_get_structure(caps.get(), 0);
  int num = 0, den = 0, width = 0;
  ASSERT_TRUE(gst_structure_get_fraction(s, "framerate", &num, &den));
  EXPECT_EQ(num, 25);
  EXPECT_EQ(den, 1);

  deliver(*main_, 8, 1);  // a resolution change renegotiates
  ASSERT_TRUE(settled());
  ASSERT_TRUE(submission.step(t0 + 40ms));
  caps = gst::MiniRef<GstCaps>::adopt(gst_app_src_get_caps(GST_APP_SRC(appsrc_.get())));
  ASSERT_TRUE(gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "width", &width));
  EXPECT_EQ(width, 8);
  EXPECT_EQ(delivered().size(), 2u);
}

TEST_F(MainSubmission, PushesTheSlotsOwnBufferUnlessSomeoneElseHoldsIt) {
  const auto t0 = Clock::now();
  auto submission = make(t0);
  deliver(*main_, 4, 1);
  deliver(*pip_, 4, 1);
  // The source marks its first buffer as a discontinuity, on a copy of its own.
  ASSERT_TRUE(submission.step(t0));
  EXPECT_EQ(delivered().size(), 1u);
  deliver(*main_, 4, 2);
  GstBuffer* cached = nullptr;
  {
    std::lock_guard lock(main_->mutex);
    cached = gst_sample_get_buffer(main_->sample.get());
  }
  ASSERT_TRUE(settled());
  ASSERT_TRUE(submission.step(t0 + 40ms));
  auto first = delivered();
  ASSERT_EQ(first.size(), 1u);
  // No copy shares the frame's memory: the slot's own buffer went, stamped.
  EXPECT_EQ(gst_sample_get_buffer(first[0].get()), cached);
  EXPECT_EQ(submission.stats().stamped_in_place, 2u);
  first.clear();

  // A reader holding the frame (a PiP draw) gets it unchanged; the resubmission is a copy
  // that carries the new revision.
  gst::MiniRef<GstSample> reader;
  {
    std::lock_guard lock(main_->mutex);
    reader = main_->sample;
  }
  state_->revision = 3;
  ASSERT_TRUE(settled());
  ASSERT_TRUE(submission.step(t0 + 1040ms));
  auto second = delivered();
  ASSERT_EQ(second.size(), 1u);
  GstBuffer* copy = gst_sample_get_buffer(second[0].get());
  EXPECT_NE(copy, cached);
  EXPECT_EQ(submission.stats().stamped_in_place, 2u);
  auto reference = revision_caps();
  EXPECT_EQ(gst_buffer_get_reference_timestamp_meta(copy, reference.get())->timestamp, 3u);
  EXPECT_EQ(gst_buffer_get_reference_timestamp_meta(cached, reference.get())->timestamp, 0u);

  // The submission holds each frame it pushed until three later pushes: the elements
  // downstream keep copies sharing its memory a frame longer than the slot keeps it.
  reader = {};
  second.clear();
  gst::MiniRef<GstSample> original;
  {
    std::lock_guard lock(main_->mutex);
    original = main_->sample;
  }
  for (uint8_t fill = 3; fill <= 5; ++fill) {
    deliver(*main_, 4, fill);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(submission.step(t0 + 2s + fill * 40ms));
    if (fill == 3) {
      EXPECT_GT(GST_MINI_OBJECT_REFCOUNT_VALUE(original.get()), 1);
    }
  }
  EXPECT_EQ(submission.stats().stamped_in_place, 5u);
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(original.get()), 1);
  submission.reset();
}

TEST_F(MainSubmission, DueFrameWaitsWhileMainFramesStillQueuesOne) {
  // A sink that takes one frame and then blocks its streaming thread until pulled.
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  g_object_set(sink_.get(), "max-buffers", 1u, "drop", FALSE, nullptr);
  ASSERT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const auto t0 = Clock::now();
  auto submission = make(t0);
  deliver(*pip_, 4, 9);
  for (uint8_t fill = 1; fill <= 3; ++fill) {
    deliver(*main_, 4, fill);
    ASSERT_TRUE(submission.step(t0 + fill * 40ms));
    if (fill < 3) {
      ASSERT_TRUE(settled());
    }
  }
  // Frame 1 waits in the sink, frame 2 in its blocked streaming thread, frame 3 in
  // `main_frames`: frames 4 and 5 are due but held back, never pushed to be dropped.
  EXPECT_EQ(submission.stats().submissions, 3u);
  deliver(*main_, 4, 4);
  ASSERT_TRUE(submission.step(t0 + 160ms));
  deliver(*main_, 4, 5);
  ASSERT_TRUE(submission.step(t0 + 200ms));
  EXPECT_EQ(submission.stats().submissions, 3u);

  std::vector<uint8_t> fills;
  auto pull = [&] {
    auto sample = gst::MiniRef<GstSample>::adopt(
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink_.get()), GST_SECOND));
    if (!sample) return false;
    uint8_t first = 0;
    gst_buffer_extract(gst_sample_get_buffer(sample.get()), 0, &first, 1);
    fills.push_back(first);
    return true;
  };
  ASSERT_TRUE(pull());
  ASSERT_TRUE(settled());
  // The newest frame goes once there is room; the one it replaced counts as coalesced.
  ASSERT_TRUE(submission.step(t0 + 240ms));
  EXPECT_EQ(submission.stats().submissions, 4u);
  EXPECT_EQ(submission.stats().coalesced, 1u);
  while (fills.size() < 4 && pull()) {
  }
  EXPECT_EQ(fills, (std::vector<uint8_t>{1, 2, 3, 5}));
}

TEST_F(MainSubmission, StoppedSourceRefusesThePush) {
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  const auto t0 = Clock::now();
  auto submission = make(t0);
  deliver(*main_, 4, 1);
  deliver(*pip_, 4, 1);
  auto stepped = submission.step(t0);
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error(), "main frame push refused: flushing");
  EXPECT_EQ(submission.stats().submissions, 0u);
}

TEST_F(MainSubmission, PipelineWithoutClockIsAnError) {
  auto idle = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
  const auto t0 = Clock::now();
  Submission submission({idle, appsrc_, {}, state_, main_, pip_, 25, nullptr, nullptr}, t0);
  deliver(*main_, 4, 1);
  deliver(*pip_, 4, 1);
  auto stepped = submission.step(t0);
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error(), "pipeline clock unavailable");
}

// With assigned inputs the main frame comes from the composition's main source, the
// placeholder stands in without one, and a change of main source starts counting from the
// new source's current frame instead of calling its earlier frames coalesced.
TEST_F(MainSubmission, AssignedMainSourcePlaceholderAndSourceChange) {
  auto slots = std::make_shared<pool::SlotMap>();
  auto front = std::make_shared<input::Slot>();
  auto rear = std::make_shared<input::Slot>();
  front->generation = 1;
  rear->generation = 1;
  slots->slots = {{"front", front}, {"rear", rear}};
  auto placeholder = std::make_shared<input::Slot>();
  auto assign = [&](std::optional<std::string> main) {
    composition::Assignment assignment = composition::Assignment::empty(0);
    assignment.main_source_id = std::move(main);
    assignment.media_demand = true;
    assignment.input_generations = {{"front", 1}, {"rear", 1}};
    std::lock_guard lock(state_->mutex);
    state_->current_assignment = assignment;
  };
  const auto t0 = Clock::now();
  Submission submission({pipeline_, appsrc_, {}, state_, main_, pip_, 25, slots, placeholder}, t0);

  assign(std::nullopt);
  ASSERT_TRUE(submission.step(t0));  // the placeholder has no frame yet
  deliver(*placeholder, 4, 9);
  ASSERT_TRUE(submission.step(t0));
  EXPECT_EQ(submission.stats().submissions, 1u);

  for (uint8_t fill = 1; fill <= 3; ++fill) deliver(*front, 4, fill);
  for (uint8_t fill = 1; fill <= 10; ++fill) deliver(*rear, 4, 20 + fill);
  assign("front");
  ASSERT_TRUE(settled());
  ASSERT_TRUE(submission.step(t0 + 40ms));
  deliver(*front, 4, 4);
  deliver(*front, 4, 5);  // frame 4 is replaced before it could go: one coalesced
  ASSERT_TRUE(settled());
  ASSERT_TRUE(submission.step(t0 + 80ms));
  EXPECT_EQ(submission.stats().coalesced, 1u);

  assign("rear");  // rear is at frame 10: its earlier frames were never due
  ASSERT_TRUE(settled());
  ASSERT_TRUE(submission.step(t0 + 120ms));
  EXPECT_EQ(submission.stats().submissions, 4u);
  EXPECT_EQ(submission.stats().coalesced, 1u);

  std::vector<uint8_t> firsts;
  for (const auto& sample : delivered()) {
    uint8_t first = 0;
    gst_buffer_extract(gst_sample_get_buffer(sample.get()), 0, &first, 1);
    firsts.push_back(first);
  }
  EXPECT_EQ(firsts, (std::vector<uint8_t>{9, 3, 5, 30}));

  // An assigned runtime must have its placeholder.
  Submission bare({pipeline_, appsrc_, {}, state_, main_, pip_, 25, slots, nullptr}, t0);
  assign(std::nullopt);
  auto stepped = bare.step(t0);
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error(), "assigned runtime placeholder is absent");
}

}  // namespace
}  // namespace cadence
