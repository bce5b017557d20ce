// The Opus hub against real appsrc subscribers: fan-out, retiming, the queue bound and
// subscription lifetime.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "audio/audio.hpp"
#include "gst/ref.hpp"

namespace {

using audio::Audio;
using audio::Counters;

// Caps that every test packet carries unless a case passes others. The hub keeps the caps of the
// first packet it accepts.
constexpr const char* kOpusCaps = "audio/x-opus,channel-mapping-family=0,channels=2,rate=48000";

// Builds a 40-byte sample filled with one byte value. The pts may be left unset, and the segment
// format and start decide whether the hub can derive a running time; null caps give a sample
// without caps.
gst::MiniRef<GstSample> opus_packet(std::optional<GstClockTime> pts,
                                    GstFormat format = GST_FORMAT_TIME,
                                    GstClockTime segment_start = 0, const char* caps = kOpusCaps) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 40, nullptr);
  gst_buffer_memset(buffer, 0, 0x5a, 40);
  if (pts) GST_BUFFER_PTS(buffer) = *pts;
  GstSegment segment;
  gst_segment_init(&segment, format);
  if (format == GST_FORMAT_TIME) segment.start = segment.time = segment_start;
  auto parsed = gst::MiniRef<GstCaps>::adopt(caps ? gst_caps_from_string(caps) : nullptr);
  // gst_sample_new takes its own references to the buffer and caps. The local buffer reference is
  // therefore dropped right after, and the caps wrapper releases its reference on return.
  auto sample =
      gst::MiniRef<GstSample>::adopt(gst_sample_new(buffer, parsed.get(), &segment, nullptr));
  gst_buffer_unref(buffer);
  return sample;
}

// A subscriber pipeline: "appsrc ! sink"; a live appsrc that is only PAUSED accepts
// buffers but never hands them on, so its queue fills like a stalled peer's.
struct Subscriber {
  gst::Ref<GstElement> pipeline;
  gst::Ref<GstElement> appsrc;
  gst::Ref<GstElement> appsink;

  // Draining subscribers end in an appsink with sync=false, so samples arrive as soon as they are
  // pushed, whatever their timestamps.
  static Subscriber draining(const char* name) {
    return make(fmt(name, " format=time ! appsink name=out sync=false"), GST_STATE_PLAYING);
  }
  // Stalled subscribers feed a fakesink from a live appsrc left PAUSED, so pushed buffers pile up
  // in the appsrc's queue.
  static Subscriber stalled(const char* name) {
    return make(fmt(name, " format=time is-live=true ! fakesink"), GST_STATE_PAUSED);
  }
  // Takes the pipeline to NULL before its references drop. Moved-from objects hold no pipeline and
  // skip this.
  ~Subscriber() {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
  Subscriber(Subscriber&&) = default;

  // Reads how many buffers the appsrc currently holds, which is what the queue tests compare.
  guint64 queued() const {
    guint64 level = 0;
    g_object_get(appsrc.get(), "current-level-buffers", &level, nullptr);
    return level;
  }
  // Waits up to timeout for the next sample; an empty result means nothing arrived. Only draining
  // subscribers have an appsink to pull from.
  gst::MiniRef<GstSample> receive(GstClockTime timeout = GST_SECOND) const {
    return gst::MiniRef<GstSample>::adopt(
        gst_app_sink_try_pull_sample(GST_APP_SINK(appsink.get()), timeout));
  }

 private:
  Subscriber() = default;
  static std::string fmt(const char* name, const char* rest) {
    return std::string("appsrc name=") + name + rest;
  }
  static Subscriber make(const std::string& description, GstState state) {
    Subscriber subscriber;
    subscriber.pipeline =
        gst::Ref<GstElement>::adopt(gst_parse_launch(description.c_str(), nullptr));
    GstBin* bin = GST_BIN(subscriber.pipeline.get());
    // The appsrc is the bin's only source element, so the first item the source iterator yields is
    // the appsrc.
    GstIterator* sources = gst_bin_iterate_sources(bin);
    GValue item = G_VALUE_INIT;
    if (gst_iterator_next(sources, &item) == GST_ITERATOR_OK) {
      subscriber.appsrc = gst::Ref<GstElement>::borrow(GST_ELEMENT(g_value_get_object(&item)));
      g_value_unset(&item);
    }
    gst_iterator_free(sources);
    // Stalled pipelines have no element named out, so their appsink stays empty.
    subscriber.appsink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(bin, "out"));
    // A live source's pipeline reaches PAUSED at once (no preroll); the draining one
    // prerolls on its first buffer, so nothing waits for it here.
    gst_element_set_state(subscriber.pipeline.get(), state);
    return subscriber;
  }
};

class AudioHub : public ::testing::Test {
 protected:
  // GStreamer is initialised once for the whole suite, before any fixture builds a pipeline.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  // Held by shared_ptr, and a subscription can keep the hub alive after this holder lets go.
  std::shared_ptr<Audio> hub = std::make_shared<Audio>();
};

TEST_F(AudioHub, PushWithoutSubscribersKeepsCapsAndCountsPacket) {
  // There are no caps until the first packet. A push with no subscribers still succeeds, records
  // the caps and counts one packet, with zero in the second counter.
  EXPECT_FALSE(hub->caps());
  ASSERT_TRUE(hub->push(opus_packet(0).get()));
  ASSERT_TRUE(hub->caps());
  auto expected = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string(kOpusCaps));
  EXPECT_TRUE(gst_caps_is_equal(hub->caps().get(), expected.get()));
  EXPECT_EQ(hub->counters(), (Counters{1, 0}));
}

TEST_F(AudioHub, RefusesIncompletePacketsWithoutCountingThem) {
  struct Case {
    const char* what;
    gst::MiniRef<GstSample> sample;
    const char* error;
  };
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string(kOpusCaps));
  // Each incomplete sample is refused with its own message and counts nothing. A TIME segment
  // starting at 2 s leaves a packet at 1 s with no running time, just like a missing pts or a
  // BYTES segment.
  Case cases[] = {
      {"no caps", opus_packet(0, GST_FORMAT_TIME, 0, nullptr), "remote-support Opus caps absent"},
      {"no buffer",
       gst::MiniRef<GstSample>::adopt(gst_sample_new(nullptr, caps.get(), &segment, nullptr)),
       "remote-support Opus packet absent"},
      {"no timestamp", opus_packet(std::nullopt), "remote-support audio running time absent"},
      {"byte segment", opus_packet(0, GST_FORMAT_BYTES),
       "remote-support audio running time absent"},
      {"before segment start", opus_packet(GST_SECOND, GST_FORMAT_TIME, 2 * GST_SECOND),
       "remote-support audio running time absent"},
  };
  for (const auto& entry : cases) {
    auto pushed = hub->push(entry.sample.get());
    ASSERT_FALSE(pushed) << entry.what;
    EXPECT_EQ(pushed.error(), entry.error) << entry.what;
  }
  EXPECT_EQ(hub->counters(), (Counters{0, 0}));
  // A refused packet does not set the caps either.
  EXPECT_FALSE(hub->caps());
}

TEST_F(AudioHub, SubscribingNeedsCapsAndAnAppsrc) {
  auto subscriber = Subscriber::draining("early");
  // Subscribing before any packet has set the caps fails as not ready.
  auto early = hub->subscribe("peer:1", subscriber.appsrc);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "remote-support audio not ready");

  ASSERT_TRUE(hub->push(opus_packet(0).get()));
  // Even after caps exist, an element that is not an appsrc is refused.
  auto wrong = hub->subscribe(
      "peer:1", gst::Ref<GstElement>::adopt(gst_element_factory_make("fakesrc", nullptr)));
  EXPECT_FALSE(wrong);

  auto subscription = hub->subscribe("peer:1", subscriber.appsrc);
  ASSERT_TRUE(subscription);
  EXPECT_EQ(subscription->key(), "peer:1");
  // The appsrc is configured before its first packet arrives.
  auto caps =
      gst::MiniRef<GstCaps>::adopt(gst_app_src_get_caps(GST_APP_SRC(subscriber.appsrc.get())));
  ASSERT_TRUE(caps);
  EXPECT_TRUE(gst_caps_is_equal(caps.get(), hub->caps().get()));
}

TEST_F(AudioHub, FanOutRetimesToRunningTimeAndSkipsFullSubscribers) {
  ASSERT_TRUE(hub->push(opus_packet(0).get()));
  auto fast = Subscriber::draining("fast");
  auto slow = Subscriber::stalled("slow");
  auto fast_subscription = hub->subscribe("a:1", fast.appsrc);
  auto slow_subscription = hub->subscribe("b:1", slow.appsrc);
  ASSERT_TRUE(fast_subscription && slow_subscription);

  // Each pts is 10 s plus 20 ms per index, in a segment starting at 10 s. The hub retimes to
  // running time, so packet 3 arrives with pts 60 ms.
  constexpr int kPackets = 70;
  const GstClockTime segment_start = 10 * GST_SECOND;
  for (int index = 0; index < kPackets; ++index) {
    const GstClockTime pts = segment_start + index * 20 * GST_MSECOND;
    ASSERT_TRUE(hub->push(opus_packet(pts, GST_FORMAT_TIME, segment_start).get()));
    auto received = fast.receive();
    ASSERT_TRUE(received) << "packet " << index;
    GstBuffer* buffer = gst_sample_get_buffer(received.get());
    EXPECT_EQ(GST_BUFFER_PTS(buffer), static_cast<GstClockTime>(index * 20 * GST_MSECOND));
    EXPECT_EQ(gst_buffer_get_size(buffer), 40u);
  }
  // The stalled queue stops at the limit, and the rest of its 70 packets land in the second
  // counter. The first counter includes the packet pushed before subscribing (71), and 70 - 64
  // dropped fits only if kSubscriberQueueLimit is 64.
  EXPECT_EQ(slow.queued(), audio::kSubscriberQueueLimit);
  EXPECT_EQ(hub->counters(), (Counters{kPackets + 1, kPackets - 64}));
}

TEST_F(AudioHub, ClosedSubscriberCountsARefusedPush) {
  ASSERT_TRUE(hub->push(opus_packet(0).get()));
  // An appsrc that has been stopped refuses buffers (flushing).
  auto stopped = Subscriber::stalled("stopped");
  // In READY the appsrc is flushing and refuses buffers. The push still succeeds, and the refusal
  // shows in the second counter.
  gst_element_set_state(stopped.pipeline.get(), GST_STATE_READY);
  auto subscription = hub->subscribe("idle:1", stopped.appsrc);
  ASSERT_TRUE(subscription);
  ASSERT_TRUE(hub->push(opus_packet(GST_SECOND).get()));
  EXPECT_EQ(hub->counters(), (Counters{2, 1}));
}

// A peer that subscribes again under its key replaces its appsrc; when the stale
// subscription is dropped afterwards, the replacement keeps receiving. Only dropping the
// subscription that the key still names removes the key.
TEST_F(AudioHub, SameKeyReplacesSubscriberAndOnlyTheCurrentDropRemovesIt) {
  ASSERT_TRUE(hub->push(opus_packet(0).get()));
  auto first = Subscriber::stalled("first");
  auto second = Subscriber::stalled("second");
  std::optional<audio::Subscription> old_subscription;
  // A second subscription under the same key replaces the first appsrc, which then receives
  // nothing.
  old_subscription.emplace(*hub->subscribe("peer:7", first.appsrc));
  auto new_subscription = hub->subscribe("peer:7", second.appsrc);
  ASSERT_TRUE(new_subscription);

  ASSERT_TRUE(hub->push(opus_packet(GST_SECOND).get()));
  EXPECT_EQ(first.queued(), 0u);
  EXPECT_EQ(second.queued(), 1u);

  // Dropping the stale subscription leaves the key naming the second appsrc, which keeps
  // receiving.
  old_subscription.reset();  // stale: the key names the second appsrc now
  ASSERT_TRUE(hub->push(opus_packet(2 * GST_SECOND).get()));
  EXPECT_EQ(first.queued(), 0u);
  EXPECT_EQ(second.queued(), 2u);

  // Assigning an error destroys the current subscription, which removes the key. The next packet
  // reaches no subscriber, and nothing is counted as refused.
  new_subscription = std::unexpected(std::string("dropped"));
  ASSERT_TRUE(hub->push(opus_packet(3 * GST_SECOND).get()));
  EXPECT_EQ(second.queued(), 2u);
  EXPECT_EQ(hub->counters(), (Counters{4, 0}));
}

TEST_F(AudioHub, DroppedSubscriptionStopsDeliveryButMovedOneKeepsIt) {
  ASSERT_TRUE(hub->push(opus_packet(0).get()));
  auto subscriber = Subscriber::stalled("moved");
  auto subscription = hub->subscribe("peer:2", subscriber.appsrc);
  ASSERT_TRUE(subscription);
  {
    // Moving transfers the registration. Destroying the moved-from object leaves delivery on,
    // while the moved-to one leaving scope turns it off.
    audio::Subscription moved = std::move(*subscription);
    subscription = std::unexpected(std::string("moved away"));  // destroys the moved-from one
    ASSERT_TRUE(hub->push(opus_packet(GST_SECOND).get()));
    EXPECT_EQ(subscriber.queued(), 1u);
  }
  ASSERT_TRUE(hub->push(opus_packet(2 * GST_SECOND).get()));
  EXPECT_EQ(subscriber.queued(), 1u);
}

TEST_F(AudioHub, SubscriptionMayOutliveEveryOtherHolderOfTheHub) {
  ASSERT_TRUE(hub->push(opus_packet(0).get()));
  auto subscriber = Subscriber::stalled("last");
  auto subscription = hub->subscribe("peer:3", subscriber.appsrc);
  ASSERT_TRUE(subscription);
  // After the fixture's pointer is reset, the subscription alone keeps the hub alive. Destroying
  // it releases the last reference.
  std::weak_ptr<Audio> watch = hub;
  hub.reset();
  EXPECT_FALSE(watch.expired());
  subscription = std::unexpected(std::string("gone"));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
