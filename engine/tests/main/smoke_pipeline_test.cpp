// The smoke procedure on real GStreamer pipelines: success, miscounts, errors and deadlines,
// and the pipeline is left in NULL whatever the outcome.
#include "main/smoke_pipeline.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "main/self_test.hpp"

namespace {

using std::chrono::seconds;

class CliSmokePipeline : public ::testing::Test {
 protected:
  // gst_init runs once for this suite and for the suites derived from it below.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// Parses as the test's own step, so the pipeline can be inspected after the procedure ran.
gst::Ref<GstElement> parse(const std::string& description) {
  // A parse error is recorded as a test failure, but the element is returned either way, so a
  // caller may still get a partly built graph.
  GError* raw_error = nullptr;
  auto element = gst::Ref<GstElement>::adopt(gst_parse_launch(description.c_str(), &raw_error));
  // gst::Error takes ownership of raw_error; error->message is only evaluated when the expectation
  // fails, that is, when an error was set.
  const gst::Error error(raw_error);
  EXPECT_FALSE(error) << error->message;
  return element;
}

GstState current_state(GstElement* element) {
  // A zero timeout reads the current state without waiting for any pending change.
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(element, &state, nullptr, 0);
  return state;
}

struct PipelineCase {
  std::string name;
  std::string description;
  uint64_t expected_frames;
  seconds deadline;
  std::optional<std::string> error;  // nullopt: success
};

std::ostream& operator<<(std::ostream& os, const PipelineCase& c) {
  return os << c.name;
}

class CliSmokePipelineCases : public CliSmokePipeline,
                              public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(CliSmokePipelineCases, OutcomeAndPipelineStopped) {
  const auto& c = GetParam();
  auto pipeline = parse(c.description);
  ASSERT_TRUE(pipeline);
  // The pipeline is built outside the procedure so its state can be checked afterwards; every
  // case, failing or not, must leave it in NULL.
  const auto outcome = cli::run_smoke_pipeline(pipeline, c.expected_frames, c.deadline);
  if (c.error) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), *c.error);
  } else {
    EXPECT_TRUE(outcome) << outcome.error();
  }
  EXPECT_EQ(current_state(pipeline.get()), GST_STATE_NULL);
}

// The sink must be named "output" and emit handoffs, because the procedure counts frames from that
// signal.
const std::string kSink = " ! fakesink name=output sync=false signal-handoffs=true";
const std::string kCpuCaps = " ! video/x-raw,format=NV12,width=320,height=180,framerate=30/1";

// one_frame_short and one_frame_over miss the expected 30 by one buffer in each direction.
// never_reaches_eos uses a live source with no buffer limit, so only the 1-second deadline ends
// it. A description of one element yields that element rather than a pipeline.
INSTANTIATE_TEST_SUITE_P(
    Pipelines, CliSmokePipelineCases,
    ::testing::Values(
        PipelineCase{"cpu_smoke", std::string(cli::kCpuSmokeDescription), 30, seconds(10), {}},
        PipelineCase{"srtp_smoke", std::string(cli::kSrtpSmokeDescription), 3, seconds(10), {}},
        PipelineCase{"one_frame_short",
                     "videotestsrc num-buffers=29 pattern=ball" + kCpuCaps + kSink, 30, seconds(10),
                     "smoke test consumed 29 frames; expected 30"},
        PipelineCase{"one_frame_over", "videotestsrc num-buffers=31" + kCpuCaps + kSink, 30,
                     seconds(10), "smoke test consumed 31 frames; expected 30"},
        // Frames are counted from the sink's handoffs, not from what the source made.
        PipelineCase{"sink_without_handoffs",
                     "videotestsrc num-buffers=5 ! fakesink name=output sync=false", 5, seconds(10),
                     "smoke test consumed 0 frames; expected 5"},
        PipelineCase{"never_reaches_eos", "videotestsrc is-live=true" + kSink, 30, seconds(1),
                     "smoke test timed out waiting for EOS after 1 seconds"},
        PipelineCase{"sink_not_named_output",
                     "videotestsrc num-buffers=1 ! fakesink name=elsewhere", 1, seconds(10),
                     "missing smoke-test sink"},
        PipelineCase{"output_without_handoff_signal",
                     "videotestsrc num-buffers=1 ! queue name=output ! fakesink", 1, seconds(10),
                     "smoke-test sink has no handoff signal"},
        PipelineCase{"source_cannot_start",
                     "filesrc location=/nonexistent/zeltrane/input.bin" + kSink, 1, seconds(10),
                     "Element failed to change its state"},
        PipelineCase{"single_element_is_not_a_pipeline", "fakesink name=output", 1, seconds(10),
                     "smoke-test description did not create a pipeline"}),
    [](const auto& info) { return info.param.name; });

// A streaming error names its source element and carries the debug text, escaped onto one line.
TEST_F(CliSmokePipeline, StreamingErrorNamesItsSourceAndDebugText) {
  // An empty file named by process id. Typefind fails on it while streaming, which is the error
  // path under test.
  const auto empty = std::filesystem::path(::testing::TempDir()) /
                     ("zeltrane_empty_" + std::to_string(::getpid()) + ".bin");
  // Creates the file with zero bytes.
  std::ofstream(empty).close();
  auto pipeline = parse("filesrc location=" + empty.string() + " ! typefind name=find" + kSink);
  ASSERT_TRUE(pipeline);
  // The expected message names the element by its full object path, so the pipeline's path is read
  // here.
  const gst::CString pipeline_path(gst_object_get_path_string(GST_OBJECT(pipeline.get())));
  const auto outcome = cli::run_smoke_pipeline(pipeline, 1, seconds(10));
  // The file is removed before any assertion, so a failing assertion does not leave it behind.
  std::filesystem::remove(empty);

  ASSERT_FALSE(outcome);
  const std::string& error = outcome.error();
  // The debug text follows in Some("…") form. Its newlines appear as a backslash and an n, which
  // keeps the whole error on one line.
  const std::string prefix = "smoke-test error from " + std::string(pipeline_path.get()) +
                             "/GstTypeFindElement:find: Stream contains no data. (Some(\"";
  EXPECT_TRUE(error.starts_with(prefix)) << error;
  EXPECT_TRUE(error.ends_with("\"))")) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_NE(error.find("\\n"), std::string::npos) << error;
  EXPECT_EQ(current_state(pipeline.get()), GST_STATE_NULL);
}

struct DescriptionCase {
  std::string name;
  std::string description;
  std::string error;
};

std::ostream& operator<<(std::ostream& os, const DescriptionCase& c) {
  return os << c.name;
}

class CliSmokeDescription : public CliSmokePipeline,
                            public ::testing::WithParamInterface<DescriptionCase> {};

// Parse failures report the parser's own message, including half-built graphs that the
// parser returns together with an error.
TEST_P(CliSmokeDescription, ParseFailureGivesTheParserMessage) {
  // The procedure parses the description itself, and its error message is compared whole.
  const auto outcome = cli::run_smoke_description(GetParam().description, 1, seconds(10));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), GetParam().error);
}

// In unlinkable_caps the two caps filters ask for different sizes, and convert cannot produce the
// second; the expected message is the parser's link error for that graph.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, CliSmokeDescription,
    ::testing::Values(
        DescriptionCase{"unknown_element", "videotestsrc ! zeltranenosuchelement" + kSink,
                        "no element \"zeltranenosuchelement\""},
        DescriptionCase{"unlinkable_caps",
                        "videotestsrc ! video/x-raw,width=10,height=10 ! videoconvert name=convert "
                        "! video/x-raw,width=20,height=20" +
                            kSink,
                        "could not link convert to output, convert can't handle caps "
                        "video/x-raw, width=(int)20, height=(int)20"}),
    [](const auto& info) { return info.param.name; });

// The CPU smoke description, this time parsed by the procedure, must run to success.
TEST_F(CliSmokePipeline, DescriptionRunsToSuccess) {
  const auto outcome = cli::run_smoke_description(cli::kCpuSmokeDescription, 30, seconds(10));
  EXPECT_TRUE(outcome) << outcome.error();
}

}  // namespace
