// Data-channel message shape checks.
#include "publish/data.hpp"

namespace publish {

std::optional<nlohmann::json> data_object(std::string_view text) {
  if (text.size() > kMaxDataMessageBytes) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace publish
