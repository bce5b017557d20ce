// Small helpers of the launch document's types.
#include "scene/scene.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace scene {

std::optional<Ipv4> Ipv4::parse(std::string_view text) {
  Ipv4 address;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0')) return std::nullopt;
    unsigned octet = 0;
    // The result of from_chars is not checked: the digit scan has already ensured one to three
    // ASCII digits, and three digits always fit in an unsigned.
    std::from_chars(text.data(), text.data() + digits, octet);
    if (octet > 255) return std::nullopt;
    address.octets[i] = static_cast<uint8_t>(octet);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::string Ipv4::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

// An exact, case-sensitive match against kKnownModelNames, so "qm5" is not a known name.
bool is_known_model_name(std::string_view name) {
  return std::ranges::find(kKnownModelNames, name) != kKnownModelNames.end();
}

}  // namespace scene
