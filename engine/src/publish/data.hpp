// The shape rule of a data-channel message: a JSON object of bounded size.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace publish {

inline constexpr size_t kMaxDataMessageBytes = 163840;

// The object `text` holds, or nothing when it is larger than kMaxDataMessageBytes, not
// JSON, or not an object.
std::optional<nlohmann::json> data_object(std::string_view text);

}  // namespace publish
