// One command line of the parent process and its strict framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace control {

// A command line, newline included, may hold at most this many bytes.
inline constexpr size_t kMaxLineBytes = 262'144;

struct Command {
  uint64_t id = 0;
  std::string command;
  json::Value args;  // left unread here: the command's handler reads it strictly
};

// Reads the bytes of one line (surrounding whitespace and the newline allowed) as exactly
// one object {"id": u64, "command": string, "args": any}; any other key, a repeated key or
// trailing text is refused with the reader's message.
std::expected<Command, std::string> parse_command(std::string_view line);

}  // namespace control
