// Argument judgement by count: none, one option, or a mode option and its document path.
#include "main/arguments.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace cli {

namespace {

// Returned only when exactly one argument is given and it matches none of the single options.
constexpr std::string_view kUnknownOption = "unknown option; use --help";
// Covers every other refusal: two arguments whose first is not a mode option (e.g. "--help x"), or
// three or more arguments.
constexpr std::string_view kExpectedOne = "expected one option; use --help";

// Searched front to back by exact byte comparison; "-h" and "--help" both lead to usage.
constexpr std::array<std::pair<std::string_view, Action>, 7> kSingleOptions = {{
    {"-h", Action::Usage},
    {"--help", Action::Usage},
    {"--version", Action::Version},
    {"--check", Action::Check},
    {"--smoke-test", Action::SmokeTest},
    {"--runtime-info", Action::RuntimeInfo},
    {"--srtp-smoke-test", Action::SrtpSmokeTest},
}};

struct ModeOption {
  std::string_view name;
  runtime::ModeParameters mode;
};

// Each mode's publication flag and duration limit in seconds; --engine takes the largest uint64_t
// value as its limit.
constexpr std::array<ModeOption, 4> kModeOptions = {{
    {"--scene-probe", {.publication = false, .duration_limit_seconds = 30}},
    {"--publish-probe", {.publication = true, .duration_limit_seconds = 180}},
    {"--engine",
     {.publication = true, .duration_limit_seconds = std::numeric_limits<uint64_t>::max()}},
    {"--manual-probe", {.publication = true, .duration_limit_seconds = 1800}},
}};

// Leaves mode and scene_path at their defaults, which only RunScene reads.
Command plain(Action action) {
  Command command;
  command.action = action;
  return command;
}

}  // namespace

std::expected<Command, std::string> judge_arguments(std::span<const std::string> arguments) {
  // No arguments at all shows usage rather than an error.
  if (arguments.empty()) return plain(Action::Usage);
  if (arguments.size() == 1) {
    for (const auto& [name, action] : kSingleOptions) {
      if (arguments[0] == name) return plain(action);
    }
    return std::unexpected(std::string(kUnknownOption));
  }
  if (arguments.size() == 2) {
    for (const auto& option : kModeOptions) {
      if (arguments[0] == option.name) {
        // E.g. "--scene-probe a.json" gives RunScene with publication false, limit 30 and
        // scene_path "a.json"; the second argument is not checked here.
        return Command{.action = Action::RunScene, .mode = option.mode, .scene_path = arguments[1]};
      }
    }
  }
  return std::unexpected(std::string(kExpectedOne));
}

}  // namespace cli
