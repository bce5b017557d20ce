// Fan-out of real encoded H.264 frames into peers' appsrcs: counters, errors, the 8-buffer
// bound, key-frame and level gating and caps changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoded.hpp"
#include "publish/codec.hpp"
#include "publish/fanout.hpp"
#include "wake/wake.hpp"

namespace {

using test::Sample;

class FanoutTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    // 12 frames, keyframes at 0, 4 and 8.
    frames_ = new std::vector<Sample>(test::encode(12, 4));
  }
  static void TearDownTestSuite() { delete frames_; }
  void SetUp() override {
    ASSERT_EQ(frames().size(), 12u);
    ASSERT_TRUE(test::is_keyframe(buffer(0)));
    ASSERT_FALSE(test::is_keyframe(buffer(1)));
    ASSERT_TRUE(test::is_keyframe(buffer(4)));
  }

  static const std::vector<Sample>& frames() { return *frames_; }
  static GstBuffer* buffer(size_t index) { return gst_sample_get_buffer(frames()[index].get()); }
  static uint8_t stream_level() {
    return publish::avc_profile(gst_sample_get_caps(frames()[0].get()))->level;
  }
  void push(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      auto pushed = fanout.push(frames()[i].get());
      ASSERT_TRUE(pushed) << pushed.error();
    }
  }
  static GstClockTime pts(const Sample& sample) {
    return GST_BUFFER_PTS(gst_sample_get_buffer(sample.get()));
  }

  publish::Fanout fanout;

 private:
  static std::vector<Sample>* frames_;
};

std::vector<Sample>* FanoutTest::frames_ = nullptr;

TEST_F(FanoutTest, WithoutSubscribersCountsAndKeepsCaps) {
  GstSegment byte_segment;
  gst_segment_init(&byte_segment, GST_FORMAT_BYTES);
  EXPECT_FALSE(fanout.ready());
  EXPECT_FALSE(fanout.caps());
  uint64_t bytes = 0;
  uint64_t largest = 0;
  for (size_t i = 0; i < frames().size(); ++i) {
    bytes += gst_buffer_get_size(buffer(i));
    largest = std::max<uint64_t>(largest, gst_buffer_get_size(buffer(i)));
    // Neither a time segment nor a presentation time is needed while nobody listens.
    auto pushed =
        fanout.push(test::restamped(frames()[i], &byte_segment, GST_CLOCK_TIME_NONE).get());
    ASSERT_TRUE(pushed) << pushed.error();
  }
  EXPECT_EQ(fanout.frames(), 12u);
  EXPECT_EQ(fanout.bytes(), bytes);
  EXPECT_EQ(fanout.max_frame_bytes(), largest);
  EXPECT_EQ(fanout.keyframes(), 3u);
  EXPECT_TRUE(fanout.ready());
  auto caps = fanout.caps();
  ASSERT_TRUE(caps);
  EXPECT_TRUE(gst_caps_is_equal(caps.get(), gst_sample_get_caps(frames()[0].get())));
  fanout.clear_caps();
  EXPECT_FALSE(fanout.ready());
}

TEST_F(FanoutTest, RefusedSamples) {
  GstBuffer* first = buffer(0);
  GstCaps* caps = gst_sample_get_caps(frames()[0].get());
  auto no_caps = Sample::adopt(gst_sample_new(first, nullptr, nullptr, nullptr));
  auto no_buffer = Sample::adopt(gst_sample_new(nullptr, caps, nullptr, nullptr));
  auto no_codec_data = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string("video/x-h264"));
  auto bare = Sample::adopt(gst_sample_new(first, no_codec_data.get(),
                                           gst_sample_get_segment(frames()[0].get()), nullptr));
  GstSegment bytes;
  gst_segment_init(&bytes, GST_FORMAT_BYTES);

  auto result = fanout.push(no_caps.get());
  EXPECT_EQ(result.error(), "encoded caps absent");
  EXPECT_FALSE(fanout.ready());
  result = fanout.push(no_buffer.get());
  EXPECT_EQ(result.error(), "encoded buffer absent");
  EXPECT_TRUE(fanout.ready()) << "the caps stay stored";
  EXPECT_EQ(fanout.frames(), 0u);
  EXPECT_TRUE(fanout.push(bare.get())) << "the level matters only to subscribers";

  test::Peer peer;
  fanout.subscribe({"a", 1}, peer.feed);
  const std::pair<Sample, std::string> refused[] = {
      {test::restamped(frames()[0], &bytes, 0), "encoded running time absent"},
      {test::restamped(frames()[0], gst_sample_get_segment(frames()[0].get()), GST_CLOCK_TIME_NONE),
       "encoded running time absent"},
      {Sample(bare), "structure field codec_data not found"},
  };
  for (const auto& [sample, message] : refused) {
    const uint64_t counted = fanout.frames();
    auto pushed = fanout.push(sample.get());
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), message);
    EXPECT_EQ(fanout.frames(), counted + 1) << "counted before the refusal: " << message;
  }
  EXPECT_EQ(peer.feed->submitted, 0u);
  EXPECT_FALSE(*peer.feed->failed);
}

TEST_F(FanoutTest, DeliversKeyframeFirstOnThePeersTimeLine) {
  test::Peer peer;
  fanout.subscribe({"a", 1}, peer.feed);
  // The source's segment starts at 1 s: the peer sees running time.
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  segment.start = GST_SECOND;
  segment.time = GST_SECOND;
  for (size_t i = 0; i < 6; ++i) {
    auto sample = test::restamped(frames()[i], &segment, GST_SECOND + i * GST_MSECOND);
    ASSERT_TRUE(fanout.push(sample.get()));
  }
  EXPECT_EQ(peer.feed->submitted, 6u);
  auto got = peer.drain();
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) {
    GstBuffer* delivered = gst_sample_get_buffer(got[i].get());
    EXPECT_EQ(GST_BUFFER_PTS(delivered), i * GST_MSECOND);
    EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(delivered));
    EXPECT_EQ(test::is_keyframe(delivered), test::is_keyframe(buffer(i)));
    EXPECT_EQ(gst_buffer_get_size(delivered), gst_buffer_get_size(buffer(i)));
  }
  // The first frame gave the peer its caps.
  EXPECT_TRUE(
      gst_caps_is_equal(gst_sample_get_caps(got[0].get()), gst_sample_get_caps(frames()[0].get())));
}

TEST_F(FanoutTest, InactivePeerWaitsForAKeyframeAfterConnecting) {
  test::Peer peer;
  peer.feed->active = false;
  fanout.subscribe({"a", 1}, peer.feed);
  push(0, 2);
  EXPECT_EQ(peer.feed->submitted, 0u);
  EXPECT_TRUE(peer.feed->needs_keyframe);
  peer.feed->active = true;  // connected in the middle of a group of pictures
  push(2, 6);
  EXPECT_EQ(peer.feed->submitted, 2u);
  EXPECT_FALSE(peer.feed->needs_keyframe);
  auto got = peer.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(pts(got[0]), pts(frames()[4]));
  EXPECT_TRUE(test::is_keyframe(gst_sample_get_buffer(got[0].get())));
}

TEST_F(FanoutTest, EightQueuedBuffersSkipTheFrameAndTheFeedRestartsAtAKeyframe) {
  // Two appsrcs that nobody drains (a peer whose sending thread is starved); one of them
  // already holds 6 buffers.
  auto slow = test::idle_feed();
  auto other = test::idle_feed();
  auto* appsrc = GST_APP_SRC(slow->appsrc.get());
  for (int i = 0; i < 6; ++i)
    gst_app_src_push_buffer(appsrc, gst_buffer_new_allocate(nullptr, 1, nullptr));
  fanout.subscribe({"a", 1}, slow);
  fanout.subscribe({"b", 1}, other);
  push(0, 1);
  EXPECT_EQ(gst_app_src_get_current_level_buffers(appsrc), 7u);
  push(1, 2);  // 7 waiting: still pushed
  EXPECT_EQ(gst_app_src_get_current_level_buffers(appsrc), 8u);
  EXPECT_EQ(slow->submitted, 2u);
  push(2, 3);  // 8 waiting: this frame is skipped, the peer is not failed
  EXPECT_EQ(gst_app_src_get_current_level_buffers(appsrc), 8u);
  EXPECT_EQ(slow->submitted, 2u);
  EXPECT_EQ(slow->skipped, 1u);
  EXPECT_FALSE(*slow->failed);
  EXPECT_TRUE(slow->needs_keyframe);

  // The peer catches up (its queue empties): the delta frame after the gap is withheld and
  // the feed restarts at the next keyframe.
  gst_element_send_event(slow->appsrc.get(), gst_event_new_flush_start());
  gst_element_send_event(slow->appsrc.get(), gst_event_new_flush_stop(TRUE));
  ASSERT_EQ(gst_app_src_get_current_level_buffers(appsrc), 0u);
  push(3, 4);
  EXPECT_EQ(slow->submitted, 2u);
  EXPECT_EQ(slow->skipped, 1u) << "a frame withheld for a keyframe is not a skipped one";
  push(4, 6);
  EXPECT_EQ(slow->submitted, 4u);
  EXPECT_FALSE(slow->needs_keyframe);
  EXPECT_FALSE(*slow->failed);
  // The other peer got everything.
  EXPECT_EQ(other->submitted, 6u);
  EXPECT_EQ(other->skipped, 0u);
  EXPECT_FALSE(*other->failed);
}

// Holds a push inside the appsrc (its "enough-data" signal, emitted by a push into a full
// queue before the buffer is queued) until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  static void hold(GstAppSrc*, gpointer data) {
    auto& gate = *static_cast<Gate*>(data);
    std::unique_lock lock(gate.mutex);
    gate.entered = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.released; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(FanoutTest, ATierSwitchNeverLetsAnOldTierFrameInAfterIt) {
  // Peer "a" is held inside its push of frame 0; peer "b" is next in the same delivery.
  auto held = test::idle_feed();
  auto moved = test::idle_feed();
  g_object_set(held->appsrc.get(), "max-buffers", guint64{1}, nullptr);
  gst_app_src_push_buffer(GST_APP_SRC(held->appsrc.get()),
                          gst_buffer_new_allocate(nullptr, 1, nullptr));
  Gate gate;
  g_signal_connect(held->appsrc.get(), "enough-data", G_CALLBACK(Gate::hold), &gate);
  fanout.subscribe({"a", 1}, held);
  fanout.subscribe({"b", 1}, moved);
  std::thread pusher([&] { EXPECT_TRUE(fanout.push(frames()[0].get())); });
  ASSERT_TRUE(gate.wait_entered());

  // "a" is deactivated by the tier pass while its push is under way: deactivating waits
  // for that push, so the switch that follows cannot set new caps before the old frame.
  std::atomic<uint64_t> submitted_when_deactivated{99};
  std::thread deactivating([&] {
    held->deactivate();
    submitted_when_deactivated = held->submitted.load();
  });
  // "b" switches to another tier meanwhile, exactly as the tier pass does; the delivery
  // under way still holds "b" in its copy of the subscribers.
  publish::Fanout other_tier;
  moved->deactivate();
  ASSERT_EQ(fanout.unsubscribe({"b", 1}), moved);
  auto new_caps = gst::MiniRef<GstCaps>::adopt(
      gst_caps_copy(gst_sample_get_caps(test::with_level(frames()[0], stream_level() - 1).get())));
  gst_app_src_set_caps(GST_APP_SRC(moved->appsrc.get()), new_caps.get());
  moved->needs_keyframe = true;
  other_tier.subscribe({"b", 1}, moved);
  moved->active = true;

  // Gives the deactivation time to run into the push before it is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gate.release();
  pusher.join();
  deactivating.join();
  EXPECT_EQ(held->submitted, 1u);
  EXPECT_EQ(submitted_when_deactivated, 1u) << "deactivation returned during the push";
  EXPECT_EQ(moved->submitted, 0u) << "an old-tier keyframe reached the switched peer";
  EXPECT_EQ(gst_app_src_get_current_level_buffers(GST_APP_SRC(moved->appsrc.get())), 0u);
}

TEST_F(FanoutTest, RefusedPushFailsThePeer) {
  test::Peer ended;
  test::Peer other;
  fanout.subscribe({"a", 1}, ended.feed);
  fanout.subscribe({"b", 1}, other.feed);
  push(0, 1);
  gst_app_src_end_of_stream(GST_APP_SRC(ended.feed->appsrc.get()));
  wake::wait(wake::Clock::now());  // nothing pending from before
  push(1, 3);
  EXPECT_TRUE(*ended.feed->failed);
  // The main loop is woken to remove the peer, not left to find it at its next check.
  EXPECT_EQ(wake::wait(wake::Clock::now()), wake::Woken::Posted);
  EXPECT_EQ(ended.feed->submitted, 1u);
  EXPECT_EQ(other.feed->submitted, 3u);
  EXPECT_FALSE(*other.feed->failed);
}

TEST_F(FanoutTest, CapsChangeRestartsEligiblePeersAtAKeyframe) {
  const uint8_t level = stream_level();
  test::Peer eligible;
  test::Peer held;
  fanout.subscribe({"a", 1}, eligible.feed);
  fanout.subscribe({"b", 1}, held.feed);
  push(0, 2);
  ASSERT_EQ(eligible.feed->submitted, 2u);
  ASSERT_EQ(held.feed->submitted, 2u);
  // From frame 2 on, the stream announces a higher level that only one peer accepts.
  held.feed->level = level;
  eligible.feed->level = level + 1;
  for (size_t i = 2; i < 6; ++i) {
    ASSERT_TRUE(fanout.push(test::with_level(frames()[i], level + 1).get()));
  }
  // Frames 2 and 3 are deltas of the old configuration: the eligible peer waits for 4.
  EXPECT_EQ(eligible.feed->submitted, 4u);
  EXPECT_EQ(held.feed->submitted, 2u);
  EXPECT_TRUE(held.feed->needs_keyframe);
  auto new_caps = fanout.caps();
  auto eligible_caps =
      gst::MiniRef<GstCaps>::adopt(gst_app_src_get_caps(GST_APP_SRC(eligible.feed->appsrc.get())));
  auto held_caps =
      gst::MiniRef<GstCaps>::adopt(gst_app_src_get_caps(GST_APP_SRC(held.feed->appsrc.get())));
  EXPECT_TRUE(gst_caps_is_equal(eligible_caps.get(), new_caps.get()));
  EXPECT_TRUE(gst_caps_is_equal(held_caps.get(), gst_sample_get_caps(frames()[0].get())))
      << "a peer held back by its level keeps its caps";
  auto got = eligible.drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(pts(got[2]), pts(frames()[4]));
  EXPECT_TRUE(test::is_keyframe(gst_sample_get_buffer(got[2].get())));
}

TEST_F(FanoutTest, LowLevelPeerGetsNothingUntilEligibleAndAKeyframe) {
  test::Peer peer;
  peer.feed->level = stream_level() - 1;
  peer.feed->needs_keyframe = false;
  fanout.subscribe({"a", 1}, peer.feed);
  push(0, 2);
  EXPECT_EQ(peer.feed->submitted, 0u);
  EXPECT_TRUE(peer.feed->needs_keyframe);
  auto untouched =
      gst::MiniRef<GstCaps>::adopt(gst_app_src_get_caps(GST_APP_SRC(peer.feed->appsrc.get())));
  EXPECT_FALSE(untouched) << "a held-back peer's appsrc keeps its caps";
  peer.feed->level = stream_level();
  push(2, 5);
  EXPECT_EQ(peer.feed->submitted, 1u);
  auto got = peer.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pts(got[0]), pts(frames()[4]));
  // It missed the caps change of the first frame while held back, and has them now.
  EXPECT_TRUE(
      gst_caps_is_equal(gst_sample_get_caps(got[0].get()), gst_sample_get_caps(frames()[0].get())));
}

TEST_F(FanoutTest, UnsubscribedPeerGetsNothing) {
  test::Peer first;
  test::Peer second;
  fanout.subscribe({"a", 1}, first.feed);
  fanout.subscribe({"a", 2}, second.feed);
  EXPECT_EQ(fanout.unsubscribe({"a", 3}), nullptr);
  EXPECT_EQ(fanout.unsubscribe({"a", 1}), first.feed);
  EXPECT_EQ(fanout.unsubscribe({"a", 1}), nullptr);
  push(0, 3);
  EXPECT_EQ(first.feed->submitted, 0u);
  EXPECT_EQ(second.feed->submitted, 3u);
}

}  // namespace
