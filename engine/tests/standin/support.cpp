// Test helpers over real pipelines.
#include "support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "media/media_path.hpp"

namespace support {

// gst_init runs first so the helper works from any test, even one without suite setup. A failed GL
// configuration is recorded as a non-fatal expectation, and the pipeline is still returned.
gst::Ref<GstElement> gl_pipeline() {
  gst_init(nullptr, nullptr);
  auto pipeline = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
  auto configured = media::configure_gl_display(pipeline.get(), scene::MediaPath::SoftwareGl);
  EXPECT_TRUE(configured) << (configured ? "" : configured.error());
  return pipeline;
}

// gst_parse_launch can return a pipeline and also set an error for a recoverable problem, so the
// error is checked whatever the return value. The GL display is installed only when an element
// came back.
gst::Ref<GstElement> launch(const std::string& description) {
  gst_init(nullptr, nullptr);
  GError* raw = nullptr;
  auto pipeline = gst::Ref<GstElement>::adopt(gst_parse_launch(description.c_str(), &raw));
  gst::Error error(raw);
  EXPECT_FALSE(error) << description << ": " << (error ? error->message : "");
  if (pipeline) {
    auto configured = media::configure_gl_display(pipeline.get(), scene::MediaPath::SoftwareGl);
    EXPECT_TRUE(configured) << (configured ? "" : configured.error());
  }
  return pipeline;
}

std::string play_to_end(GstElement* pipeline, std::chrono::seconds deadline) {
  // A synchronous failure to start is reported with a fixed text. The pipeline is first reset to
  // NULL so the caller can drop it at once.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return "state change failed";
  }
  auto bus = gst::Ref<GstBus>::adopt(gst_element_get_bus(pipeline));
  // The call blocks for up to the deadline, given in nanoseconds, and returns only an EOS or an
  // ERROR message. Every other message type is dropped. A null message means the deadline passed.
  auto message = gst::MiniRef<GstMessage>::adopt(gst_bus_timed_pop_filtered(
      bus.get(), std::chrono::duration_cast<std::chrono::nanoseconds>(deadline).count(),
      static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  // Left empty on EOS; this is the success value that callers compare against "".
  std::string outcome;
  if (!message) {
    outcome = "timed out";
  } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
    GError* raw = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message.get(), &raw, &debug);
    gst::Error error(raw);
    gst::CString debug_text(debug);
    // Joins the error's message and its debug text, which may be null, in parentheses.
    outcome = std::string(error->message) + " (" + (debug ? debug : "") + ")";
  }
  // Reached on EOS, error and timeout alike, so the pipeline always ends in NULL.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return outcome;
}

// done is tested before the clock on each pass, so a condition that already holds returns true
// even with a zero deadline.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The gtest ASSERT macros here return only from this void helper. A failure is recorded, but the
// caller goes on unless it checks for a fatal failure.
void make_mp4(const std::filesystem::path& path, int frames, int width, int height) {
  const std::string description =
      "videotestsrc num-buffers=" + std::to_string(frames) +
      " ! video/x-raw,format=I420,width=" + std::to_string(width) +
      ",height=" + std::to_string(height) +
      ",framerate=30/1 ! openh264enc ! h264parse ! mp4mux ! filesink location=\"" + path.string() +
      "\"";
  auto pipeline = launch(description);
  ASSERT_TRUE(pipeline);
  ASSERT_EQ(play_to_end(pipeline.get()), "");
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zeltrane-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the buffer in place. If it fails, path_ stays empty and the
  // destructor removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing inside a destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace support
