// Smoke procedure: parse, attach a handoff counter, play, wait on the bus, always stop.
#include "main/smoke_pipeline.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "gst/debug_text.hpp"

namespace cli {

namespace {

constexpr std::string_view kStateChangeFailed = "Element failed to change its state";

// Shared between this function and the handoff handler, which may outlive a failed stop.
using Counter = std::shared_ptr<std::atomic<uint64_t>>;

// Connected swapped, so the counter comes first whatever else the signal passes.
void on_handoff(gpointer data) {
  (*static_cast<Counter*>(data))->fetch_add(1, std::memory_order_relaxed);
}

void release_counter(gpointer data, GClosure*) {
  delete static_cast<Counter*>(data);
}

std::string error_report(GstMessage* message) {
  GError* raw_error = nullptr;
  gchar* raw_debug = nullptr;
  gst_message_parse_error(message, &raw_error, &raw_debug);
  const gst::Error error(raw_error);
  const gst::CString debug(raw_debug);
  std::string path;
  if (GST_MESSAGE_SRC(message) != nullptr) {
    const gst::CString source_path(gst_object_get_path_string(GST_MESSAGE_SRC(message)));
    path = gst::to_string(source_path.get());
  }
  const std::string text = error ? gst::to_string(error->message) : std::string();
  return fmt::format("smoke-test error from {}: {} ({})", path, text,
                     gst::debug_optional_text(debug.get()));
}

// Plays the pipeline and judges the first EOS or ERROR on its bus.
std::expected<void, std::string> play_and_wait(GstElement* pipeline, GstBus* bus,
                                               const Counter& counter, uint64_t expected_frames,
                                               std::chrono::seconds deadline) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return std::unexpected(std::string(kStateChangeFailed));
  }
  const auto timeout = static_cast<GstClockTime>(deadline.count()) * GST_SECOND;
  const auto message = gst::MiniRef<GstMessage>::adopt(gst_bus_timed_pop_filtered(
      bus, timeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  if (!message) {
    return std::unexpected(
        fmt::format("smoke test timed out waiting for EOS after {} seconds", deadline.count()));
  }
  switch (GST_MESSAGE_TYPE(message.get())) {
    case GST_MESSAGE_EOS: {
      const uint64_t count = counter->load();
      if (count != expected_frames) {
        return std::unexpected(
            fmt::format("smoke test consumed {} frames; expected {}", count, expected_frames));
      }
      return {};
    }
    case GST_MESSAGE_ERROR:
      return std::unexpected(error_report(message.get()));
    default:
      return std::unexpected(std::string("unexpected smoke-test bus message"));
  }
}

}  // namespace

std::expected<void, std::string> run_smoke_description(std::string_view description,
                                                       uint64_t expected_frames,
                                                       std::chrono::seconds deadline) {
  GError* raw_error = nullptr;
  auto element =
      gst::Ref<GstElement>::adopt(gst_parse_launch(std::string(description).c_str(), &raw_error));
  const gst::Error error(raw_error);
  // Without the fatal-errors flag a partly built graph can come back together with an
  // error (an unlinkable pair, a missing element); that is a failed parse all the same.
  if (error) return std::unexpected(gst::to_string(error->message));
  if (!element) return std::unexpected(std::string("smoke-test description could not be parsed"));
  return run_smoke_pipeline(std::move(element), expected_frames, deadline);
}

std::expected<void, std::string> run_smoke_pipeline(gst::Ref<GstElement> element,
                                                    uint64_t expected_frames,
                                                    std::chrono::seconds deadline) {
  if (!element || !GST_IS_PIPELINE(element.get())) {
    return std::unexpected(std::string("smoke-test description did not create a pipeline"));
  }
  GstElement* pipeline = element.get();
  auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "output"));
  if (!sink) return std::unexpected(std::string("missing smoke-test sink"));
  auto bus = gst::Ref<GstBus>::adopt(gst_element_get_bus(pipeline));
  if (!bus) return std::unexpected(std::string("missing smoke-test bus"));
  // Connecting to a signal the sink lacks would only log a warning and count nothing.
  if (g_signal_lookup("handoff", G_OBJECT_TYPE(sink.get())) == 0) {
    return std::unexpected(std::string("smoke-test sink has no handoff signal"));
  }

  const auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  const gulong handler =
      g_signal_connect_data(sink.get(), "handoff", G_CALLBACK(on_handoff), new Counter(counter),
                            release_counter, G_CONNECT_SWAPPED);

  auto outcome = play_and_wait(pipeline, bus.get(), counter, expected_frames, deadline);

  const bool stopped = gst_element_set_state(pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE;
  if (stopped) g_signal_handler_disconnect(sink.get(), handler);
  if (!stopped && outcome) outcome = std::unexpected(std::string(kStateChangeFailed));
  sink.reset();
  bus.reset();
  element.reset();
  return outcome;
}

}  // namespace cli
