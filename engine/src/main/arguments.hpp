// Judges the command line: which one thing this invocation does, or why it is refused.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "runtime/driver.hpp"

namespace cli {

enum class Action {
  Usage,
  Version,
  RuntimeInfo,
  Check,
  SmokeTest,
  SrtpSmokeTest,
  RunScene,  // a probe or engine mode: hand the launch document to the runtime driver
};

struct Command {
  Action action = Action::Usage;
  runtime::ModeParameters mode;  // RunScene only
  std::string scene_path;        // RunScene only, the argument's bytes as given
};

// `arguments` excludes the program name. Options are compared byte for byte.
std::expected<Command, std::string> judge_arguments(std::span<const std::string> arguments);

}  // namespace cli
