// Remote-support sessions against real pipelines: a GL test pattern fills an input slot on
// demand, and the session bin (GL scaling, the software encoder, its own Fanout) joins a
// pipeline whose running time the test sets with a test clock, so that the pacing rules are
// checked without depending on wall-clock speed.
#include <gst/app/gstappsink.h>
#include <gst/check/gsttestclock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "gst/element.hpp"
#include "media/h264_level.hpp"
#include "media/media_path.hpp"
#include "publish/codec.hpp"
#include "publish/support.hpp"

namespace {

using namespace std::chrono_literals;
using publish::Support;
constexpr auto kPath = scene::MediaPath::SoftwareGl;

// Checks the boundary cases of remote_h264_level: 1280 × 720 is 80 × 45 = 3600 macroblocks and
// stays 3.1 up to exactly 14,000,000 bit/s, one bit more gives 4. A width of 1282 needs a partial
// 81st column (3645 macroblocks), and the portrait 720 × 1280 case shows orientation does not
// matter.
TEST(SupportLevel, Level31LimitsOfSizeAndRate) {
  struct Case {
    uint32_t width, height, bitrate;
    const char* level;
  };
  const Case cases[] = {
      {1280, 720, 14'000'000, "3.1"}, {1280, 720, 14'000'001, "4"},
      {1282, 720, 2'000'000, "4"},  // 81 × 45 = 3645 macroblocks
      {640, 480, 1'000'000, "3.1"},   {1920, 1080, 2'000'000, "4"},
      {720, 1280, 2'000'000, "3.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media::remote_h264_level(c.width, c.height, c.bitrate), c.level)
        << c.width << "x" << c.height << " at " << c.bitrate;
  }
}

// Traces of support_dimensions: 1080 × 1920 in 1280 × 720 scales by 720/1920 = 0.375 to 405 × 720,
// and width is rounded down to the even 404. 1919 × 1079 only loses its odd pixel, 640 × 480 is
// not enlarged into a larger box, and no side drops below 2.
TEST(SupportLevel, SessionSizeNeverEnlargesAndStaysEven) {
  struct Case {
    uint32_t width, height, max_width, max_height, expected_width, expected_height;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, 1280, 720}, {1920, 1080, 1920, 1080, 1920, 1080},
      {640, 480, 1280, 720, 640, 480},    {1919, 1079, 100000, 100000, 1918, 1078},
      {1080, 1920, 1280, 720, 404, 720},  {640, 480, 2, 2, 2, 2},
      {0, 480, 1280, 720, 2, 480},  // no width: the height's scale decides
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publish::support_dimensions(c.width, c.height, c.max_width, c.max_height),
              std::make_pair(c.expected_width, c.expected_height))
        << c.width << "x" << c.height << " within " << c.max_width << "x" << c.max_height;
  }
}

// The box turns with the source: landscape fits 1280 × 720, portrait 720 × 1280. 1280 × 1024
// scales by 720/1024 to 900 × 720, and 1281 × 721 gives 1279.2 wide, rounded down to the even
// 1278.
TEST(SupportLevel, FallbackBoxFollowsOrientation) {
  struct Case {
    uint32_t width, height;
    int32_t expected_width, expected_height;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720}, {1080, 1920, 720, 1280}, {1280, 1024, 900, 720},
      {640, 480, 640, 480},    {1281, 721, 1278, 720},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publish::level_31_dimensions(c.width, c.height),
              std::make_pair(c.expected_width, c.expected_height))
        << c.width << "x" << c.height;
  }
}

// Polls up to 1500 times at 10 ms (about 15 s) and then calls done once more for the result, so a
// done with side effects, as in encode_until_ready, runs one extra step.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// Each test calls start first; the session, when made, is kept in session_ so TearDown can close
// it before the pipeline stops.
class SupportSession : public testing::Test {
 protected:
  void SetUp() override { gst_init(nullptr, nullptr); }

  // A pipeline on a test clock with a GL pattern of the given size waiting in an appsink.
  void start(int width, int height) {
    pipeline_ = gst::Ref<GstElement>::adopt(gst_pipeline_new("support-test"));
    clock_ = gst::Ref<GstClock>::adopt(gst_test_clock_new());
    // With the test clock the pipeline's running time moves only through advance, so the pacing
    // steps see exact times regardless of wall-clock speed.
    gst_pipeline_use_clock(GST_PIPELINE(pipeline_.get()), clock_.get());
    auto display = media::configure_gl_display(pipeline_.get(), kPath);
    ASSERT_TRUE(display) << display.error();
    auto frames = gst::parse_bin(
        fmt::format("gltestsrc ! "
                    "video/x-raw(memory:GLMemory),format=RGBA,width={},height={},framerate=30/1 ! "
                    "appsink name=frames sync=false max-buffers=1",
                    width, height),
        false);
    ASSERT_TRUE(frames) << frames.error();
    frames_ = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(frames->get()), "frames"));
    gst_bin_add(GST_BIN(pipeline_.get()), GST_ELEMENT(gst_object_ref(frames->get())));
    ASSERT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // Requires PLAYING to be fully reached within 10 s, so gltestsrc is producing before new_frame
    // pulls from the appsink.
    ASSERT_EQ(gst_element_get_state(pipeline_.get(), nullptr, nullptr, 10 * GST_SECOND),
              GST_STATE_CHANGE_SUCCESS);
    // Generation 1 is what the tests create sessions for; the refusal test uses 0 as an older
    // generation.
    slot_ = std::make_shared<input::Slot>();
    slot_->generation = 1;
  }
  // The session's bin is removed through close while the pipeline still runs; only then is the
  // pipeline set to NULL.
  void TearDown() override {
    if (session_) {
      EXPECT_TRUE(session_->close(pipeline_.get()));
    }
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  // The source delivers its next frame into the slot.
  void new_frame() {
    auto sample = gst::MiniRef<GstSample>::adopt(
        gst_app_sink_try_pull_sample(GST_APP_SINK(frames_.get()), 10 * GST_SECOND));
    ASSERT_TRUE(sample);
    auto displaced = input::record_frame(*slot_, std::move(sample), input::Clock::now());
  }
  void advance(GstClockTimeDiff ns) {
    gst_test_clock_advance_time(GST_TEST_CLOCK(clock_.get()), ns);
  }
  std::expected<std::unique_ptr<Support>, std::string> create(uint64_t generation, uint32_t w,
                                                              uint32_t h, uint32_t rate) {
    return Support::create(pipeline_.get(), kPath, slot_, generation, w, h, rate);
  }
  // Counts (and remembers the time of) every buffer leaving the session's appsrc.
  void watch_source() {
    auto source =
        gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(session_->bin()), "source"));
    auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(source.get(), "src"));
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* self = static_cast<SupportSession*>(data);
          GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
          self->last_pts_.store(GST_BUFFER_PTS(buffer));
          self->last_duration_.store(GST_BUFFER_DURATION(buffer));
          self->pushes_.fetch_add(1);
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
  }
  // Waits for the appsrc queue to empty so the count includes every buffer the last tick queued;
  // if it never drains within the poll limit, the count at that moment is returned anyway.
  uint64_t pushes_after_drain() {
    auto source =
        gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(session_->bin()), "source"));
    eventually([&] {
      guint64 queued = 0;
      g_object_get(source.get(), "current-level-buffers", &queued, nullptr);
      return queued == 0;
    });
    return pushes_.load();
  }
  // Ticks at 40 ms steps with new frames until the session's Fanout holds caps.
  void encode_until_ready() {
    ASSERT_TRUE(eventually([&] {
      new_frame();
      advance(40'000'000);
      auto alive = session_->tick(pipeline_.get());
      EXPECT_TRUE(alive && *alive);
      return session_->fanout()->ready() && session_->fanout()->frames() > 1;
    }));
  }
  // Width and height stay 0 if the Fanout's caps lack them.
  std::pair<int, int> encoded_size() {
    auto caps = session_->fanout()->caps();
    int width = 0;
    int height = 0;
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    return {width, height};
  }

  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstClock> clock_;
  gst::Ref<GstElement> frames_;
  std::shared_ptr<input::Slot> slot_;
  std::unique_ptr<Support> session_;
  std::atomic<uint64_t> pushes_{0};
  std::atomic<GstClockTime> last_pts_{GST_CLOCK_TIME_NONE};
  std::atomic<GstClockTime> last_duration_{GST_CLOCK_TIME_NONE};
};

// A slot with no recorded frame refuses creation before any other check runs.
TEST_F(SupportSession, RefusalsLeaveNothingInThePipeline) {
  start(320, 240);
  const guint children = GST_BIN(pipeline_.get())->numchildren;
  auto refused = create(1, 160, 120, 500'000);
  EXPECT_EQ(refused.error(), "remote-support input has no frame");
  new_frame();
  struct Case {
    const char* name;
    uint64_t generation;
    uint32_t width, height, rate;
    bool failed;
    const char* error;
  };
  const Case cases[] = {
      {"width 1", 1, 1, 120, 500'000, false, "remote support requires backend video limits"},
      {"height 1", 1, 160, 1, 500'000, false, "remote support requires backend video limits"},
      {"rate 1999", 1, 160, 120, 1999, false, "remote support requires backend video limits"},
      {"older generation", 0, 160, 120, 500'000, false,
       "remote-support input generation unavailable"},
      {"failed input", 1, 160, 120, 500'000, true, "remote-support input generation unavailable"},
  };
  for (const Case& c : cases) {
    slot_->failed = c.failed;
    auto made = create(c.generation, c.width, c.height, c.rate);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), c.error) << c.name;
  }
  slot_->failed = false;
  // The child count taken before the first refusal must be unchanged, so no refused create leaves
  // elements behind.
  EXPECT_EQ(GST_BIN(pipeline_.get())->numchildren, children);
}

TEST_F(SupportSession, PacesNewFramesAndRepeatsAnUnchangedOne) {
  start(320, 240);
  new_frame();
  auto made = create(1, 160, 120, 500'000);
  ASSERT_TRUE(made) << made.error();
  session_ = std::move(*made);
  EXPECT_EQ(std::make_pair(session_->width(), session_->height()), std::make_pair(160u, 120u));
  watch_source();
  struct Step {
    const char* name;
    bool new_frame;
    GstClockTimeDiff advance;
    uint64_t pushes;
  };
  // Trace: the first push happens at running time 0; a frame at 10 ms waits until 40 ms; with no
  // new frame, 500 ms later nothing is pushed, and at 1040 ms the frame is repeated.
  const Step steps[] = {
      {"first frame at once", false, 0, 1},
      {"a new frame 10 ms later waits", true, 10'000'000, 1},
      {"and goes 40 ms after the last push", false, 30'000'000, 2},
      {"an unchanged frame waits", false, 500'000'000, 2},
      {"and is repeated after a second", false, 500'000'000, 3},
  };
  for (const Step& step : steps) {
    if (step.new_frame) new_frame();
    advance(step.advance);
    auto alive = session_->tick(pipeline_.get());
    ASSERT_TRUE(alive) << alive.error();
    EXPECT_TRUE(*alive);
    EXPECT_EQ(pushes_after_drain(), step.pushes) << step.name;
  }
  // The repeated buffer's PTS is the running time of that tick: 10 + 30 + 500 + 500 ms.
  EXPECT_EQ(last_pts_.load(), 1'040'000'000u);
  EXPECT_EQ(last_duration_.load(), publish::kSupportDurationNs);

  encode_until_ready();
  EXPECT_EQ(encoded_size(), std::make_pair(160, 120));
  auto profile = publish::avc_profile(session_->fanout()->caps().get());
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_LE(profile->level, 31);
}

// A generation bump in the slot makes tick report the session as ended (false) rather than an
// error.
TEST_F(SupportSession, SourceEndsWithItsGenerationOrFailure) {
  start(320, 240);
  new_frame();
  auto made = create(1, 160, 120, 500'000);
  ASSERT_TRUE(made) << made.error();
  session_ = std::move(*made);
  auto alive = session_->tick(pipeline_.get());
  ASSERT_TRUE(alive && *alive);
  {
    std::lock_guard lock(slot_->mutex);
    slot_->generation = 2;  // the input was closed and reopened
  }
  alive = session_->tick(pipeline_.get());
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);
  GstElement* bin = session_->bin();
  // The borrowed reference keeps the bin alive after the session is reset, so its parent can be
  // checked as cleared by close.
  gst::Ref<GstElement> held = gst::Ref<GstElement>::borrow(bin);
  EXPECT_TRUE(session_->close(pipeline_.get()));
  session_.reset();
  EXPECT_EQ(GST_OBJECT_PARENT(held.get()), nullptr);
}

// 1920 × 1080 at 4 Mbit/s encodes above Level 3.1 first, so the fallback must shrink a running
// session.
TEST_F(SupportSession, LevelFallbackShrinksToTheBoxOrRefuses) {
  start(1920, 1080);
  new_frame();
  auto made = create(1, 1920, 1080, 4'000'000);
  ASSERT_TRUE(made) << made.error();
  session_ = std::move(*made);
  encode_until_ready();
  EXPECT_EQ(encoded_size(), std::make_pair(1920, 1080));

  // A level below 31 is refused outright, and the session keeps its size.
  auto low = session_->limit_level(kPath, 30);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error(), "remote-support receiver requires an unsupported H.264 level below 3.1");

  auto limited = session_->limit_level(kPath, 31);
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ(std::make_pair(session_->width(), session_->height()), std::make_pair(1280u, 720u));
  // The new size reaches the Fanout's caps only after further ticks, so the check polls.
  ASSERT_TRUE(eventually([&] {
    new_frame();
    advance(40'000'000);
    EXPECT_TRUE(session_->tick(pipeline_.get()));
    return encoded_size() == std::make_pair(1280, 720);
  }));
  auto profile = publish::avc_profile(session_->fanout()->caps().get());
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_LE(profile->level, 31);
}

// 320 × 240 is well within Level 3.1, so only the 20 Mbit/s rate causes the refusal, even before
// any frame is encoded.
TEST_F(SupportSession, LevelFallbackRefusesARateAboveLevel31) {
  start(320, 240);
  new_frame();
  auto made = create(1, 320, 240, 20'000'000);
  ASSERT_TRUE(made) << made.error();
  session_ = std::move(*made);
  auto limited = session_->limit_level(kPath, 31);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "remote-support bitrate exceeds the receiver's Level 3.1 limit");
}

}  // namespace
