// FBX vehicle models: world-space triangles with normals, diffuse colours and, for the
// navball, its embedded texture, in the renderer's Z-up axes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assets/image.hpp"

namespace assets {

inline constexpr size_t kFloatsPerVertex = 11;  // position xyz, normal xyz, colour rgb, uv

struct Model {
  std::vector<float> vertices;    // three vertices a triangle
  std::optional<Image> texture;   // the navball's embedded diffuse image
  uint64_t triangle_count = 0;    // vertices.size() / 33
  std::array<float, 3> centre{};  // bounding-box centre; origin for the navball
  bool navball = false;
};

// Loads an FBX file, mapping the file's Y-up axes to Z-up and scaling by `scale`.
std::expected<Model, std::string> model(const std::filesystem::path& path, bool navball,
                                        float scale);

}  // namespace assets
