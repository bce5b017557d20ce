// The three shapes of outgoing message, the failure log line, and the character cut that
// keeps error texts bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace control {

// A failure response carries at most this many characters of the handler's error.
inline constexpr size_t kMaxErrorCharacters = 4096;
// The failure log line names at most this many characters of the command.
inline constexpr size_t kMaxLoggedNameCharacters = 128;

// The first `count` characters (Unicode scalar values) of UTF-8 text, never splitting one.
// A byte that does not start a well-formed sequence counts as one character of its own.
std::string_view first_characters(std::string_view text, size_t count);

// {"data": data, "event": name, "type": "event"}
nlohmann::json event_message(std::string_view name, nlohmann::json data);
// {"id": id, "result": result, "success": true, "type": "response"}
nlohmann::json success_response(uint64_t id, nlohmann::json result);
// {"error": the error's first 4096 characters, "id": id, "success": false, "type": "response"}
nlohmann::json failure_response(uint64_t id, std::string_view error);
// "native command failed: id={id} command={name}: {error}" with the name and error cut,
// followed by a newline.
std::string failure_log_line(uint64_t id, std::string_view name, std::string_view error);

}  // namespace control
