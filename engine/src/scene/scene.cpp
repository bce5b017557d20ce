// Small helpers of the launch document's types.
#include "scene/scene.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace scene {

std::string Ipv4::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

bool is_known_model_name(std::string_view name) {
  return std::ranges::find(kKnownModelNames, name) != kKnownModelNames.end();
}

}  // namespace scene
