// The vendor table of the GL renderer's creation check.
#include "render/vendor.hpp"

#include <initializer_list>

namespace render {
namespace {

// Plain case-sensitive substring test, so "nvidia" does not match "NVIDIA"; an empty `part` always
// matches, because finding an empty string returns position 0.
bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
// Stops at the first part found; an empty list yields false.
bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts)
    if (has(text, part)) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> check_vendor(scene::MediaPath path, std::string_view vendor,
                                              std::string_view renderer) {
  using scene::MediaPath;
  // Turns a fixed message into the error result, so each case needs only one refusing return.
  auto refuse = [](const char* message) -> std::expected<void, std::string> {
    return std::unexpected(message);
  };
  switch (path) {
    case MediaPath::NvidiaGl:
    case MediaPath::JetsonGl:
      if (has(vendor, "NVIDIA")) return {};
      return refuse(
          "NVIDIA probe requires a matching NVIDIA GL device; refusing cross-adapter fallback");
    case MediaPath::VaGl:
    case MediaPath::AmdAmfGl:
      if (has_any(vendor, {"AMD", "ATI"})) return {};
      return refuse(
          "AMD media path requires AMD hardware GL; refusing software or cross-vendor rendering");
    case MediaPath::IntelVaGl:
    case MediaPath::IntelQsvGl:
      // Unlike the NVIDIA and AMD cases, both strings must name Intel: vendor "Intel" with
      // renderer "llvmpipe" is refused.
      if (has(vendor, "Intel") && has(renderer, "Intel")) return {};
      return refuse(
          "Intel media path requires Intel hardware GL; refusing software or cross-vendor "
          "rendering");
    case MediaPath::AppleGl: {
      std::initializer_list<std::string_view> known = {"Apple", "Intel", "AMD", "ATI", "NVIDIA"};
      // "Software" in the renderer refuses first, so vendor "Apple" with renderer "Apple Software
      // Renderer" fails although "Apple" is known.
      if (!has(renderer, "Software") && (has_any(vendor, known) || has_any(renderer, known)))
        return {};
      return refuse(
          "apple_gl requires observed Apple/Intel/AMD/NVIDIA hardware GL; refusing an "
          "unknown/software renderer");
    }
    case MediaPath::SoftwareGl:
      // Only the renderer string is tested here; the vendor is ignored.
      if (has_any(renderer, {"llvmpipe", "softpipe", "Software Rasterizer"})) return {};
      return refuse("explicit software mode requires a software GL renderer");
  }
  // Every listed case returns, so only a path value outside these cases reaches this line.
  return refuse("unknown media path");
}

}  // namespace render
