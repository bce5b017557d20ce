// Data-channel message shape checks.
#include "publish/data.hpp"

#include "json/parse.hpp"
#include "json/write.hpp"

namespace publish {

std::optional<nlohmann::json> data_object(std::string_view text) {
  if (text.size() > kMaxDataMessageBytes) return std::nullopt;
  // The engine's own strict reader, which also bounds the nesting depth a peer can send.
  auto value = json::parse(text);
  if (!value || value->kind != json::Kind::Object) return std::nullopt;
  return json::to_nlohmann(*value);
}

}  // namespace publish
