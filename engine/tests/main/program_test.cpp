// Runs the zeltrane program and checks exit status and both output streams byte for byte.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "gst/ref.hpp"

namespace {

// Usage goes to standard error, even for --help; the cases below expect standard output to be
// empty alongside it.
const std::string kUsage =
    "Usage: zeltrane [--check | --smoke-test | --version]\n"
    "Experimental probes only; no production control protocol is implemented.\n"
    "--scene-probe <json>  Finite native Vessor or offline-file GL/encode experiment.\n"
    "--publish-probe <json>  Bounded WebRTC publication probe with JSON control on stdin/stdout.\n"
    "--engine <json>         Parent-controlled assigned native runtime; EOF stops it.\n"
    "--manual-probe <json>   At most 30 minutes of operator overlay verification.\n"
    "--runtime-info       Versioned JSON identity for bundle verification.\n"
    "--check       Initialize GStreamer and require the smoke-test elements.\n"
    "--smoke-test       Consume 30 synthetic CPU frames with a 10-second EOS deadline.\n"
    "--srtp-smoke-test  Verify a synthetic SRTP round trip with a 10-second EOS deadline.\n";

// Error lines carry the program-name prefix and a trailing newline, which the messages from
// judge_arguments lack.
const std::string kUnknown = "zeltrane: unknown option; use --help\n";
const std::string kExpectedOne = "zeltrane: expected one option; use --help\n";

// gst::CString owns the string that gst_version_string allocates; its text is copied into the
// returned std::string.
std::string gstreamer_version() {
  const gst::CString version(gst_version_string());
  return version.get();
}

// The first line that --check and --smoke-test write to standard error.
std::string runtime_line() {
  return gstreamer_version() + " (host development runtime)\n";
}

struct ProgramCase {
  std::string name;
  std::vector<std::string> arguments;
  int exit_status;
  std::string out;
  std::string err;
};

// A case prints as its name, the same name the suite gives its generated tests.
std::ostream& operator<<(std::ostream& os, const ProgramCase& c) {
  return os << c.name;
}

class CliProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(CliProgram, ExitStatusAndStreams) {
  const auto& c = GetParam();
  // ZELTRANE_BINARY is the path of the built program; run_child applies its default 60-second
  // timeout.
  const auto result = run_child(ZELTRANE_BINARY, c.arguments);
  EXPECT_EQ(result.exit_status, c.exit_status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
}

// Usage, version and passed tests exit 0; each refusal exits 1 with one line on standard error.
// Options match exactly: no case folding, abbreviations, "=value" forms or empty arguments.
// "--Engine scene.json" is two arguments not led by a mode option, so it gets "expected one
// option".
INSTANTIATE_TEST_SUITE_P(
    CommandLine, CliProgram,
    ::testing::Values(
        ProgramCase{"no_arguments", {}, 0, "", kUsage},
        ProgramCase{"short_help", {"-h"}, 0, "", kUsage},
        ProgramCase{"long_help", {"--help"}, 0, "", kUsage},
        ProgramCase{"help_is_case_sensitive", {"--HELP"}, 1, "", kUnknown},
        ProgramCase{"no_abbreviations", {"--vers"}, 1, "", kUnknown},
        ProgramCase{"no_option_value_form", {"--version=1"}, 1, "", kUnknown},
        ProgramCase{"empty_argument", {""}, 1, "", kUnknown},
        ProgramCase{"version", {"--version"}, 0, "", "zeltrane 0.1.17\n"},
        ProgramCase{"version_with_extra", {"--version", "extra"}, 1, "", kExpectedOne},
        ProgramCase{"help_twice", {"--help", "--help"}, 1, "", kExpectedOne},
        ProgramCase{"mode_option_alone", {"--engine"}, 1, "", kUnknown},
        ProgramCase{"probe_option_alone", {"--scene-probe"}, 1, "", kUnknown},
        ProgramCase{"path_before_mode_option", {"scene.json", "--engine"}, 1, "", kExpectedOne},
        ProgramCase{"mode_option_case", {"--Engine", "scene.json"}, 1, "", kExpectedOne},
        ProgramCase{"three_arguments", {"--engine", "a.json", "b.json"}, 1, "", kExpectedOne},
        ProgramCase{"check",
                    {"--check"},
                    0,
                    "",
                    runtime_line() + "Required smoke-test elements found; media and hardware "
                                     "are not verified.\n"},
        ProgramCase{"smoke_test",
                    {"--smoke-test"},
                    0,
                    "",
                    runtime_line() +
                        "Smoke test passed: 30 synthetic CPU frames, NV12 320x180 at nominal "
                        "30/1, EOS, clean shutdown.\n"
                        "No codec, GPU rendering, recording or publication was tested.\n"},
        // No runtime line: the SRTP test only initialises GStreamer.
        ProgramCase{"srtp_smoke_test",
                    {"--srtp-smoke-test"},
                    0,
                    "",
                    "SRTP smoke test passed: encrypted and decrypted 3 synthetic frames.\n"}),
    [](const auto& info) { return info.param.name; });

// The text is compared whole first, and its shape is then checked separately, so a failure shows
// which property broke.
TEST(CliRuntimeInfo, OneCompactSortedJsonLineOnStandardOutput) {
  const auto result = run_child(ZELTRANE_BINARY, {"--runtime-info"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  // The target value depends on the compiling platform; on any other platform no target text is
  // inserted before the closing quote.
  const std::string expected =
      R"({"assignedComposition":true,"engineVersion":"0.1.17","gstreamerVersion":")" +
      gstreamer_version() +
      R"(","localOutputProbe":true,"manualOverlayProbe":true,"nativeInputs":true,)"
      R"("productionControl":false,"protocolVersion":1,"publicationProbe":true,)"
      R"("softwareComposition":false,"target":")" +
#if defined(__linux__) && defined(__x86_64__)
      "linux-x64" +
#elif defined(__linux__) && defined(__aarch64__)
      "linux-arm64" +
#endif
      "\"}\n";
  EXPECT_EQ(result.out, expected);

  // Independently of the exact text: one line, and keys in ascending byte order.
  ASSERT_FALSE(result.out.empty());
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
  // ordered_json keeps keys in document order. Plain nlohmann::json would sort them itself, and
  // then the is_sorted check would prove nothing.
  const auto identity = nlohmann::ordered_json::parse(result.out);
  std::vector<std::string> keys;
  for (const auto& item : identity.items()) keys.push_back(item.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Eleven keys, the same count as in the expected text above.
  EXPECT_EQ(keys.size(), 11u);
}

// A host that cannot receive the identity must not see it as delivered.
TEST(CliRuntimeInfo, UnwritableStandardOutputIsAnError) {
  // The shell points the program's standard output at /dev/full, where writes fail with ENOSPC.
  // exec replaces the shell, so the exit status is the program's own.
  const auto result = run_child(
      "/bin/sh", {"-c", std::string("exec '") + ZELTRANE_BINARY + "' --runtime-info >/dev/full"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, std::string("zeltrane: could not write standard output: ") +
                            std::strerror(ENOSPC) + "\n");
}

// The error report is one line on standard error; standard output stays empty.
void expect_one_line_error(const ChildResult& result, const std::string& must_contain) {
  // must_contain is searched for as a substring; an empty text matches any report, which leaves
  // only the shape checks.
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("zeltrane: ")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find(must_contain), std::string::npos) << result.err;
}

class CliSceneModes : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A directory per process and per mode (the option without its "--") keeps concurrent runs and
    // modes from sharing files; TearDown removes it.
    directory_ = std::filesystem::path(::testing::TempDir()) /
                 ("zeltrane_cli_" + std::to_string(::getpid()) + "_" + GetParam().substr(2));
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::filesystem::path directory_;
};

TEST_P(CliSceneModes, MissingDocumentReportsTheOperatingSystemError) {
  // The path lies inside a fresh directory, so it cannot exist; the report must carry the ENOENT
  // text from strerror.
  const auto missing = (directory_ / "missing.json").string();
  expect_one_line_error(run_child(ZELTRANE_BINARY, {GetParam(), missing}), std::strerror(ENOENT));
}

// Here must_contain is the whole report line, prefix and newline included.
TEST_P(CliSceneModes, DocumentThatIsNoFileReportsTheOperatingSystemError) {
  // A directory opens but cannot be read; the report names that, not an empty document.
  expect_one_line_error(run_child(ZELTRANE_BINARY, {GetParam(), directory_.string()}),
                        "zeltrane: Is a directory (os error 21)\n");
}

TEST_P(CliSceneModes, UnreadableDocumentIsAnErrorReport) {
  const auto path = directory_ / "scene.json";
  // The file holds text that is not JSON, so the document is read and then rejected; any one-line
  // report passes.
  std::ofstream(path) << "this is not a scene";
  expect_one_line_error(run_child(ZELTRANE_BINARY, {GetParam(), path.string()}), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, CliSceneModes,
                         ::testing::Values("--scene-probe", "--publish-probe", "--engine",
                                           "--manual-probe"),
                         [](const auto& info) {
                           // Test names allow only letters, digits and underscores, so
                           // "--scene-probe" becomes "scene_probe".
                           std::string name = info.param.substr(2);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
