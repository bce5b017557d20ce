// A remote tier joining and leaving a playing pipeline: a live test pattern feeds a tee (the
// composed stream), and the tier bin (scale, encoder, parser, appsink into its Fanout) is
// linked and unlinked at run time. Also the pad blocking it relies on, including a pad that
// never becomes idle.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "gst/element.hpp"
#include "publish/tier.hpp"

namespace {

using namespace std::chrono_literals;

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  auto sample = gst::MiniRef<GstSample>::adopt(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_EOS;
  auto pushed = static_cast<publish::Fanout*>(data)->push(sample.get());
  return pushed ? GST_FLOW_OK : GST_FLOW_ERROR;
}

gst::Ref<GstElement> child(GstElement* bin, const char* name) {
  return gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
}

template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(20ms);
  return done();
}

class TierTest : public testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    auto pipeline = gst::parse_bin(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! tee "
        "name=composed ! queue ! fakesink sync=false",
        false);
    ASSERT_TRUE(pipeline) << pipeline.error();
    // The tee sits inside a bin inside the pipeline, as the composed stream's does.
    pipeline_ = gst::Ref<GstElement>::adopt(gst_pipeline_new("tier-test"));
    gst_bin_add(GST_BIN(pipeline_.get()), GST_ELEMENT(gst_object_ref(pipeline->get())));
    auto bin = gst::parse_bin(
        "queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream ! "
        "videoscale ! capsfilter name=remote_dimensions caps=video/x-raw,width=160,height=120 "
        "! videoconvert ! openh264enc name=encoder gop-size=5 ! h264parse ! "
        "video/x-h264,stream-format=avc,alignment=au ! appsink name=encoded sync=false",
        true);
    ASSERT_TRUE(bin) << bin.error();
    fanout_ = std::make_shared<publish::Fanout>();
    auto sink = child(bin->get(), "encoded");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, fanout_.get(), nullptr);
    publish::TierParts parts;
    parts.tier = publish::Tier::Mid;
    parts.maximum = {160, 120};
    parts.pipeline = pipeline_;
    parts.tee = child(pipeline->get(), "composed");
    parts.encoder = child(bin->get(), "encoder");
    parts.caps_element = child(bin->get(), "remote_dimensions");
    parts.bin = std::move(*bin);
    parts.fanout = fanout_;
    tier_ = std::make_unique<publish::RemoteTier>(std::move(parts));
    ASSERT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  void TearDown() override {
    tier_.reset();
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  gst::Ref<GstElement> pipeline_;
  std::shared_ptr<publish::Fanout> fanout_;
  std::unique_ptr<publish::RemoteTier> tier_;
};

TEST_F(TierTest, StartsAndStopsInAPlayingPipeline) {
  auto profile = tier_->codec_profile();
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_FALSE(profile->valid);  // never produced

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint64_t before = fanout_->frames();
    auto started = tier_->start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(tier_->running());
    EXPECT_TRUE(tier_->start());  // a running tier starts once only
    ASSERT_TRUE(eventually([&] { return fanout_->frames() >= before + 10; }));
    EXPECT_TRUE(fanout_->ready());
    profile = tier_->codec_profile();
    ASSERT_TRUE(profile && profile->valid);
    const uint8_t level = profile->profile.level;

    auto stopped = tier_->stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(tier_->running());
    EXPECT_TRUE(tier_->stop());
    // No frame after the stop, no caps until the tier produces again, and the last profile
    // is kept for decisions while it is stopped.
    EXPECT_FALSE(fanout_->ready());
    const uint64_t after = fanout_->frames();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fanout_->frames(), after);
    profile = tier_->codec_profile();
    ASSERT_TRUE(profile && profile->valid);
    EXPECT_EQ(profile->profile.level, level);
    EXPECT_EQ(GST_OBJECT_PARENT(tier_->encoder()) != nullptr, true);  // still inside its bin
  }
  // The main branch kept flowing throughout.
  GstState state = GST_STATE_NULL;
  gst_element_get_state(pipeline_.get(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_PLAYING);
}

// A probe that holds every buffer until released keeps the pad busy.
struct Holder {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool release = false;
};

GstPadProbeReturn hold(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& holder = *static_cast<Holder*>(data);
  std::unique_lock lock(holder.mutex);
  holder.holding = true;
  holder.changed.notify_all();
  holder.changed.wait(lock, [&] { return holder.release; });
  return GST_PAD_PROBE_OK;
}

TEST(BlockMediaPad, IdlePadBlocksAtOnceBusyPadTimesOut) {
  gst_init(nullptr, nullptr);
  auto pipeline = gst::parse_bin(
      "videotestsrc is-live=true ! video/x-raw,width=64,height=48 ! identity name=busy ! "
      "fakesink sync=false",
      false);
  ASSERT_TRUE(pipeline) << pipeline.error();
  auto busy = child(pipeline->get(), "busy");
  auto src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(busy.get(), "src"));

  // Not streaming yet: idle at once; the probe blocks the pad until removed.
  auto blocked = publish::block_media_pad(src.get());
  ASSERT_TRUE(blocked) << blocked.error();
  gst_pad_remove_probe(src.get(), *blocked);

  // A buffer held downstream, inside the pad's push: the pad never becomes idle in 500 ms.
  Holder holder;
  auto peer = gst::Ref<GstPad>::adopt(gst_pad_get_peer(src.get()));
  const gulong held =
      gst_pad_add_probe(peer.get(), GST_PAD_PROBE_TYPE_BUFFER, hold, &holder, nullptr);
  ASSERT_NE(gst_element_set_state(pipeline->get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  {
    std::unique_lock lock(holder.mutex);
    ASSERT_TRUE(holder.changed.wait_for(lock, 10s, [&] { return holder.holding; }));
  }
  auto timed_out = publish::block_media_pad(src.get());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "native media pad did not become idle within 500 ms");
  {
    std::lock_guard lock(holder.mutex);
    holder.release = true;
  }
  holder.changed.notify_all();
  gst_pad_remove_probe(peer.get(), held);
  // The timed-out probe was removed: buffers flow again and the pad can be blocked.
  auto again = publish::block_media_pad(src.get());
  ASSERT_TRUE(again) << again.error();
  gst_pad_remove_probe(src.get(), *again);
  gst_element_set_state(pipeline->get(), GST_STATE_NULL);
}

}  // namespace
