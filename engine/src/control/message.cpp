// Outgoing message shapes; their keys come out in byte order because nlohmann's objects
// are ordered maps.
#include "control/message.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace control {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 if there is none.
size_t sequence_length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string_view first_characters(std::string_view text, size_t count) {
  size_t offset = 0;
  for (size_t taken = 0; taken < count && offset < text.size(); ++taken) {
    offset += std::max<size_t>(1, sequence_length(text.substr(offset)));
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
  message["error"] = first_characters(error, kMaxErrorCharacters);
  return message;
}

std::string failure_log_line(uint64_t id, std::string_view name, std::string_view error) {
  return fmt::format("native command failed: id={} command={}: {}\n", id,
                     first_characters(name, kMaxLoggedNameCharacters),
                     first_characters(error, kMaxErrorCharacters));
}

}  // namespace control
