// The usage text shown for no arguments, -h and --help.
#pragma once

#include <string_view>

namespace cli {

// Ten lines, each ended by a newline; the blanks inside the lines belong to the text.
extern const std::string_view kUsageText;

}  // namespace cli
