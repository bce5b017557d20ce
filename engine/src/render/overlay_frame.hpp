// The renderer's view of one composed operator overlay: the painted items, the logo and the
// attitude model's placement. Field for field the overlay's own `Frame`, which replaces it
// once the overlay area is merged here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/image.hpp"
#include "scene/scene.hpp"

namespace render {

struct OverlayItem {
  std::shared_ptr<const assets::Image> image;
  scene::Rect rect;
};

struct OverlayFrame {
  std::vector<OverlayItem> items;  // drawn in list order
  std::string logo_key;
  std::string model_name;
  uint64_t revision = 0;
  std::shared_ptr<const assets::Image> logo;
  uint64_t model_interval_ms = 0;
  std::optional<scene::Rect> model_rect;
  std::optional<scene::Rect> logo_rect;
  std::optional<std::array<float, 4>> attitude;  // x, y, z, w
};

}  // namespace render
