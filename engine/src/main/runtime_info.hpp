// The runtime identity that the host's bundle verification reads from --runtime-info.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// "<os>-<arch>" in Node's words for this build, e.g. "linux-x64" or "darwin-arm64".
std::string_view target_word();

// The identity as one compact JSON object, keys in ascending byte order, without a newline.
// Reads the version of the loaded GStreamer library without initialising GStreamer.
std::string runtime_info_json();

}  // namespace cli
