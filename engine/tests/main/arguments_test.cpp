// Argument judgement: what each argument list asks for, and the mode parameters handed on.
#include "main/arguments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using cli::Action;

// Expected mode parameters for one mode option. For --engine the duration limit is the uint64
// maximum.
struct ModeCase {
  std::string option;
  bool publication;
  uint64_t duration_limit_seconds;
};

class CliModeArguments : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CliModeArguments, ModeOptionCarriesItsParametersAndPath) {
  const auto& c = GetParam();
  // The path contains a space, to show it is taken as one argument and not split.
  const std::vector<std::string> arguments = {c.option, "dir/scene file.json"};
  const auto command = cli::judge_arguments(arguments);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->action, Action::RunScene);
  EXPECT_EQ(command->mode.publication, c.publication);
  EXPECT_EQ(command->mode.duration_limit_seconds, c.duration_limit_seconds);
  EXPECT_EQ(command->scene_path, "dir/scene file.json");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CliModeArguments,
    ::testing::Values(ModeCase{"--scene-probe", false, 30}, ModeCase{"--publish-probe", true, 180},
                      ModeCase{"--engine", true, std::numeric_limits<uint64_t>::max()},
                      ModeCase{"--manual-probe", true, 1800}));

// Each option that stands alone is checked as the sole argument. An empty argument list also asks
// for usage.
TEST(CliArguments, SingleOptionsAndTheirActions) {
  const std::vector<std::pair<std::string, Action>> cases = {
      {"-h", Action::Usage},
      {"--help", Action::Usage},
      {"--version", Action::Version},
      {"--check", Action::Check},
      {"--smoke-test", Action::SmokeTest},
      {"--runtime-info", Action::RuntimeInfo},
      {"--srtp-smoke-test", Action::SrtpSmokeTest},
  };
  for (const auto& [option, action] : cases) {
    const std::vector<std::string> arguments = {option};
    const auto command = cli::judge_arguments(arguments);
    ASSERT_TRUE(command) << option;
    EXPECT_EQ(command->action, action) << option;
  }
  EXPECT_EQ(cli::judge_arguments({})->action, Action::Usage);
}

// Arguments are bytes: no decoding, and a path may hold anything but NUL.
TEST(CliArguments, PathBytesPassUnchanged) {
  // Bytes that are not valid UTF-8 sit next to a UTF-8 sequence; the path must reach scene_path
  // byte for byte.
  const std::string path = "/tmp/\xff\xfe sc\xc3\xa8ne.json";
  const std::vector<std::string> arguments = {"--engine", path};
  const auto command = cli::judge_arguments(arguments);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->scene_path, path);
}

TEST(CliArguments, RefusalsByCount) {
  // A mode option without its path counts as an unknown option, as does a known option with an
  // extra trailing byte. Two arguments not led by a mode option, and any three or more, give
  // "expected one option".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--HELP"}, "unknown option; use --help"},
      {{"--engine"}, "unknown option; use --help"},
      {{"--version\xff"}, "unknown option; use --help"},
      {{"--check", "x"}, "expected one option; use --help"},
      {{"--runtime-info", "--runtime-info"}, "expected one option; use --help"},
      {{"--engine", "a", "b"}, "expected one option; use --help"},
      {{"a", "b", "c", "d"}, "expected one option; use --help"},
  };
  for (const auto& [arguments, error] : cases) {
    const auto command = cli::judge_arguments(arguments);
    // arguments[0] labels the failing case; every case has at least one argument.
    ASSERT_FALSE(command) << arguments[0];
    EXPECT_EQ(command.error(), error) << arguments[0];
  }
}

}  // namespace
