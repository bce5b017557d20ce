// Writes an optional debug text the way error reports show it: Some("text") or None.
#pragma once

#include <string>

namespace gst {

// `text` may be null (no debug text). Inside the quotes, quotes and backslashes are
// escaped, and so are control characters, so the report stays on one line.
std::string debug_optional_text(const char* text);

}  // namespace gst
