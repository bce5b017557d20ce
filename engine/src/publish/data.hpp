// The shape rule of a data-channel message: a JSON object of bounded size.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace publish {

inline constexpr size_t kMaxDataMessageBytes = 163840;
// The largest message the offer lets a viewer send. GStreamer 1.22's SCTP decoder hands a
// longer message up in pieces with nothing to join them by, so each piece would be rejected;
// a browser refuses to send more than the size advertised here instead.
inline constexpr size_t kAdvertisedMessageBytes = 65536;

// The object `text` holds, or nothing when it is larger than kMaxDataMessageBytes, not
// JSON, or not an object.
std::optional<nlohmann::json> data_object(std::string_view text);

}  // namespace publish
