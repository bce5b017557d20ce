// Outgoing message shapes; their keys come out in byte order because nlohmann's objects
// are ordered maps.
#include "control/message.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "unicode/utf8.hpp"

namespace control {

// Each step moves the offset on by the byte length that unicode::decode reports for the sequence
// there, so the cut always falls between sequences. A count of zero or an empty text gives an
// empty view. The result points into `text` and lives only as long as it does.
std::string_view first_characters(std::string_view text, size_t count) {
  size_t offset = 0;
  for (size_t taken = 0; taken < count && offset < text.size(); ++taken) {
    offset += unicode::decode(text, offset).length;
  }
  return text.substr(0, offset);
}

nlohmann::json event_message(std::string_view name, nlohmann::json data) {
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "event";
  message["event"] = name;
  message["data"] = std::move(data);
  return message;
}

nlohmann::json success_response(uint64_t id, nlohmann::json result) {
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "response";
  message["id"] = id;
  message["success"] = true;
  message["result"] = std::move(result);
  return message;
}

nlohmann::json failure_response(uint64_t id, std::string_view error) {
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "response";
  message["id"] = id;
  message["success"] = false;
  // The cut view is copied into the JSON string right away, so the message does not depend on
  // `error` staying alive.
  message["error"] = first_characters(error, kMaxErrorCharacters);
  return message;
}

// The name and the error are cut the same way as in responses, so an oversized command name cannot
// swamp the log line.
std::string failure_log_line(uint64_t id, std::string_view name, std::string_view error) {
  return fmt::format("native command failed: id={} command={}: {}\n", id,
                     first_characters(name, kMaxLoggedNameCharacters),
                     first_characters(error, kMaxErrorCharacters));
}

}  // namespace control
