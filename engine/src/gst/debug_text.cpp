// Quoting of optional debug texts for one-line error reports.
#include "gst/debug_text.hpp"

#include <string_view>

#include <fmt/format.h>

namespace gst {

namespace {

void append_escaped(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7f) {
    out += fmt::format("\\u{{{:x}}}", byte);
  } else {
    out += c;
  }
}

}  // namespace

// A null pointer gives None; otherwise the result is Some("…") with each byte escaped.
std::string debug_optional_text(const char* text) {
  if (text == nullptr) return "None";
  std::string out = "Some(\"";
  for (char c : std::string_view(text)) append_escaped(out, c);
  out += "\")";
  return out;
}

}  // namespace gst
