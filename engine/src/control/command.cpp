// Command framing through the strict reader, so its messages match every other document.
#include "control/command.hpp"

#include <array>

#include "json/parse.hpp"
#include "json/read.hpp"

namespace control {

std::expected<Command, std::string> parse_command(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return std::unexpected(value.error().to_string());
  Command command;
  // `args` is any JSON value, kept as parsed (positions included) for its handler.
  const json::Field args{"args", true, [&command](const json::Value& args) {
                           command.args = args;
                           return std::optional<json::Error>();
                         }};
  const std::array fields = {json::required("id", command.id),
                             json::required("command", command.command), args};
  auto done = json::read_struct(*value, "struct Command", fields);
  if (!done) return std::unexpected(done.error().to_string());
  return command;
}

}  // namespace control
