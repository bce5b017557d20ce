// One composed operator overlay as the renderer draws it: painted items, logo, model and
// attitude. Copies share their images.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/image.hpp"
#include "scene/scene.hpp"

namespace overlay {

using Rect = scene::Rect;

struct PaintedItem {
  std::shared_ptr<const assets::Image> image;
  Rect rect;
};

// One composed overlay. Copies share their images.
struct Frame {
  std::vector<PaintedItem> items;  // drawn in list order
  std::string logo_key;
  std::string model_name;
  uint64_t revision = 0;
  std::shared_ptr<const assets::Image> logo;
  std::chrono::milliseconds model_interval_ms{0};  // between renders of the model
  std::optional<Rect> model_rect;
  std::optional<Rect> logo_rect;
  std::optional<std::array<float, 4>> attitude;  // x, y, z, w
};

}  // namespace overlay
