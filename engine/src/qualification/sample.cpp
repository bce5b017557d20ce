// Retention and software decode of the encoded qualification sample.
#include "qualification/sample.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "gst/appsink.hpp"

namespace qualification {

// Once 30 samples are kept, further samples are ignored without error and their bytes are not
// counted. A sample that pushes the total past 16 MiB still has its size added and is not kept.
// Because the total only grows, every later call fails as well.
std::expected<void, std::string> EncodedSample::retain(GstSample* sample) {
  std::lock_guard lock(mutex_);
  if (samples_.size() >= kSampleFrames) return {};
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr) return std::unexpected("encoded buffer absent");
  retained_bytes_ += gst_buffer_get_size(buffer);
  if (retained_bytes_ > kSampleByteLimit) {
    return std::unexpected("encoded qualification sample exceeded 16 MiB");
  }
  // Stored as a MiniRef so that decode can use the sample after the caller's callback has
  // returned.
  samples_.push_back(gst::MiniRef<GstSample>::borrow(sample));
  return {};
}

size_t EncodedSample::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

namespace {

// sync=false lets the appsink take frames as fast as they decode rather than at their timestamps.
// The names fixture and decoded are how decode finds the two ends.
constexpr const char* kDecodePipeline =
    "appsrc name=fixture format=time ! h264parse ! openh264dec ! videoconvert ! "
    "video/x-raw,format=RGBA ! appsink name=decoded sync=false max-buffers=1 drop=true";
// Upper bound for await_end's wait on the bus for end of stream or an error.
constexpr GstClockTime kDecodeDeadline = 5 * GST_SECOND;

// Shared through a shared_ptr between the appsink callback on the streaming thread and decode. The
// mutex guards every field while the pipeline runs. width and height are the size the 30th frame
// must have.
struct DecodeState {
  std::mutex mutex;
  uint32_t decoded = 0;
  std::optional<std::vector<uint8_t>> frame;
  int32_t width = 0;
  int32_t height = 0;
};

// Returns tightly packed RGBA rows. Caps of any size other than width×height give nullopt rather
// than a frame of the wrong shape.
std::optional<std::vector<uint8_t>> copy_rgba(GstSample* sample, int32_t width, int32_t height) {
  GstVideoInfo info;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps)) {
    return std::nullopt;
  }
  if (GST_VIDEO_INFO_WIDTH(&info) != width || GST_VIDEO_INFO_HEIGHT(&info) != height) {
    return std::nullopt;
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return std::nullopt;
  // The mapped plane may pad each row out to its stride, so rows are copied one at a time. A
  // 1280-wide frame copies 5120 bytes from each row whatever the stride is.
  const size_t row = static_cast<size_t>(width) * 4;
  const auto stride = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
  const auto* source = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  std::vector<uint8_t> pixels(row * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    std::copy_n(source + stride * static_cast<size_t>(y), row, pixels.data() + row * y);
  }
  gst_video_frame_unmap(&frame);
  return pixels;
}

// Counts every decoded frame but copies only the 30th. A failed copy hands GST_FLOW_ERROR back to
// the appsink.
GstFlowReturn on_decoded(DecodeState& state, const gst::MiniRef<GstSample>& sample) {
  std::lock_guard lock(state.mutex);
  state.decoded += 1;
  if (state.decoded != kSampleFrames) return GST_FLOW_OK;
  auto pixels = copy_rgba(sample.get(), state.width, state.height);
  if (!pixels) return GST_FLOW_ERROR;
  state.frame = std::move(pixels);
  return GST_FLOW_OK;
}

// Passes the parsed GError to gst::Error and returns its message text.
std::string message_error(GstMessage* message) {
  GError* raw = nullptr;
  gst_message_parse_error(message, &raw, nullptr);
  gst::Error error(raw);
  return gst::to_string(error ? error->message : nullptr);
}

// Pushes the samples' buffers and end of stream; the pipeline is already playing.
std::expected<void, std::string> feed(GstAppSrc* source,
                                      const std::vector<gst::MiniRef<GstSample>>& samples) {
  for (const auto& sample : samples) {
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (buffer == nullptr) return std::unexpected("encoded buffer absent");
    // gst_app_src_push_buffer takes ownership of the buffer it is given. A copy is pushed, so the
    // retained samples keep their own buffers for a later decode.
    const GstFlowReturn pushed = gst_app_src_push_buffer(source, gst_buffer_copy(buffer));
    if (pushed != GST_FLOW_OK) return std::unexpected(gst_flow_get_name(pushed));
  }
  // End of stream lets the decoder drain its remaining frames so the EOS reaches the bus, where
  // await_end watches for it.
  const GstFlowReturn ended = gst_app_src_end_of_stream(source);
  if (ended != GST_FLOW_OK) return std::unexpected(gst_flow_get_name(ended));
  return {};
}

std::expected<void, std::string> await_end(GstElement* pipeline) {
  auto bus = gst::Ref<GstBus>::adopt(gst_element_get_bus(pipeline));
  if (!bus) return std::unexpected("qualification bus absent");
  // Blocks for at most kDecodeDeadline. A null message means neither EOS nor an error arrived in
  // time.
  auto message = gst::MiniRef<GstMessage>::adopt(
      gst_bus_timed_pop_filtered(bus.get(), kDecodeDeadline,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  if (!message) return std::unexpected("encoded sample decode timed out");
  if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
    return std::unexpected(
        fmt::format("encoded sample decode failed: {}", message_error(message.get())));
  }
  return {};
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> EncodedSample::decode(int32_t width,
                                                                       int32_t height) const {
  // The kept list is copied under the lock and decoded from the copy, so the lock is not held
  // while decoding.
  std::vector<gst::MiniRef<GstSample>> samples;
  {
    std::lock_guard lock(mutex_);
    samples = samples_;
  }
  if (samples.size() != kSampleFrames)
    return std::unexpected("qualification needs 30 encoded frames");

  GError* raw = nullptr;
  // gst_parse_launch can return a pipeline together with an error, so the error is tested first.
  auto pipeline = gst::Ref<GstElement>::adopt(gst_parse_launch(kDecodePipeline, &raw));
  gst::Error error(raw);
  if (error) return std::unexpected(gst::to_string(error->message));
  if (!pipeline || !GST_IS_PIPELINE(pipeline.get())) {
    return std::unexpected("qualification pipeline unavailable");
  }

  auto state = std::make_shared<DecodeState>();
  state->width = width;
  state->height = height;
  auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "decoded"));
  auto source =
      gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "fixture"));
  if (!sink || !GST_IS_APP_SINK(sink.get()) || !source || !GST_IS_APP_SRC(source.get())) {
    return std::unexpected("qualification pipeline unavailable");
  }
  // The lambda holds its own shared_ptr to state.
  gst::on_new_sample(GST_APP_SINK(sink.get()), [state](gst::MiniRef<GstSample> sample) {
    return on_decoded(*state, sample);
  });
  // Every pushed buffer is declared with the first sample's caps.
  GstCaps* caps = gst_sample_get_caps(samples.front().get());
  if (caps == nullptr) return std::unexpected("encoded caps absent");
  gst::MiniRef<GstCaps> caps_copy = gst::MiniRef<GstCaps>::adopt(gst_caps_copy(caps));
  gst_app_src_set_caps(GST_APP_SRC(source.get()), caps_copy.get());

  // A failed start is still brought back to NULL before returning.
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return std::unexpected("Element failed to change its state");
  }
  auto outcome = feed(GST_APP_SRC(source.get()), samples);
  if (outcome) outcome = await_end(pipeline.get());
  // The pipeline is stopped before state is read, so no streaming thread can still write to it.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  if (!outcome) return std::unexpected(outcome.error());

  std::lock_guard lock(state->mutex);
  // A clean EOS with fewer than 30 decoded frames still fails.
  if (state->decoded != kSampleFrames) {
    return std::unexpected(fmt::format("decoded {} frames, expected 30", state->decoded));
  }
  if (!state->frame) return std::unexpected("decoded sample absent");
  return std::move(*state->frame);
}

}  // namespace qualification
