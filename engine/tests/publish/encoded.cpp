// Encoded test frames and drained peer appsrcs.
#include "encoded.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gst/element.hpp"

namespace test {
namespace {

// Bounds each pull so that a stalled pipeline ends the loop instead of hanging the test.
constexpr GstClockTime kPullTimeout = 20 * GST_SECOND;

GstElement* child(GstElement* bin, const char* name) {
  // The bin keeps its children alive as long as the pipeline lives.
  auto found = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
  return found.get();
}

}  // namespace

// Encodes test video through openh264 and h264parse into AVC-format, access-unit-aligned samples
// at 30 fps, with `gop` setting the keyframe spacing. The loop pulls until a pull returns null at
// end of stream or timeout, and it expects one sample per frame.
std::vector<Sample> encode(int frames, int gop, int width, int height) {
  auto pipeline = gst::Ref<GstElement>::adopt(gst_parse_launch(
      fmt::format("videotestsrc num-buffers={} ! video/x-raw,width={},height={},framerate=30/1 ! "
                  "openh264enc gop-size={} ! h264parse ! "
                  "video/x-h264,stream-format=avc,alignment=au ! appsink name=sink sync=false",
                  frames, width, height, gop)
          .c_str(),
      nullptr));
  EXPECT_TRUE(pipeline);
  std::vector<Sample> samples;
  // A failed parse has already failed the expectation above, so an empty list is returned.
  if (!pipeline) return samples;
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  auto* sink = GST_APP_SINK(child(pipeline.get(), "sink"));
  while (auto sample = Sample::adopt(gst_app_sink_try_pull_sample(sink, kPullTimeout))) {
    samples.push_back(std::move(sample));
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  EXPECT_EQ(samples.size(), static_cast<size_t>(frames));
  return samples;
}

// Copies the caps and deep-copies codec_data so the original sample's caps stay unchanged. It then
// overwrites byte 3, the level byte as avc_profile reads it. The buffer and segment are shared
// with the original sample.
Sample with_level(const Sample& sample, uint8_t level) {
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_copy(gst_sample_get_caps(sample.get())));
  GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
  GstBuffer* old = gst_value_get_buffer(gst_structure_get_value(structure, "codec_data"));
  auto data = gst::MiniRef<GstBuffer>::adopt(gst_buffer_copy_deep(old));
  gst_buffer_fill(data.get(), 3, &level, 1);
  gst_structure_set(structure, "codec_data", GST_TYPE_BUFFER, data.get(), nullptr);
  return Sample::adopt(gst_sample_new(gst_sample_get_buffer(sample.get()), caps.get(),
                                      gst_sample_get_segment(sample.get()), nullptr));
}

Sample restamped(const Sample& sample, const GstSegment* segment, GstClockTime pts) {
  // Copies the buffer so that setting its PTS leaves the original sample untouched. The caps are
  // kept and the segment is replaced by the given one.
  auto buffer =
      gst::MiniRef<GstBuffer>::adopt(gst_buffer_copy(gst_sample_get_buffer(sample.get())));
  GST_BUFFER_PTS(buffer.get()) = pts;
  return Sample::adopt(
      gst_sample_new(buffer.get(), gst_sample_get_caps(sample.get()), segment, nullptr));
}

// A buffer counts as a keyframe when it lacks the delta-unit flag.
bool is_keyframe(GstBuffer* buffer) {
  return !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
}

// An appsrc wired straight to an appsink, so whatever is pushed through `feed` can be read back by
// drain(). The feed starts active at level 0x33 with a cleared failure flag.
Peer::Peer() {
  pipeline = gst::Ref<GstElement>::adopt(
      gst_parse_launch("appsrc name=frames format=time ! appsink name=out sync=false", nullptr));
  feed = std::make_shared<publish::Feed>();
  feed->appsrc = gst::Ref<GstElement>::borrow(child(pipeline.get(), "frames"));
  feed->failed = std::make_shared<std::atomic<bool>>(false);
  feed->level = 0x33;
  feed->active = true;
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
}

Peer::~Peer() {
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

std::vector<Sample> Peer::drain() {
  gst_app_src_end_of_stream(GST_APP_SRC(feed->appsrc.get()));
  auto* sink = GST_APP_SINK(child(pipeline.get(), "out"));
  std::vector<Sample> samples;
  while (auto sample = Sample::adopt(gst_app_sink_try_pull_sample(sink, kPullTimeout))) {
    samples.push_back(std::move(sample));
  }
  EXPECT_TRUE(gst_app_sink_is_eos(sink));
  return samples;
}

// Gives a feed set up like Peer's, but its time-format appsrc belongs to no pipeline.
std::shared_ptr<publish::Feed> idle_feed() {
  auto feed = std::make_shared<publish::Feed>();
  auto appsrc = gst::make_element("appsrc");
  EXPECT_TRUE(appsrc);
  feed->appsrc = *appsrc;
  g_object_set(feed->appsrc.get(), "format", GST_FORMAT_TIME, nullptr);
  feed->failed = std::make_shared<std::atomic<bool>>(false);
  feed->level = 0x33;
  feed->active = true;
  return feed;
}

}  // namespace test
