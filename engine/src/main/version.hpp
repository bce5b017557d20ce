// The engine's version, shown by --version and in the runtime identity.
#pragma once

#include <string_view>

namespace cli {

inline constexpr std::string_view kEngineVersion = "0.1.17";

}  // namespace cli
