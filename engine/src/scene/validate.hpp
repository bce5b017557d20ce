// The checks a launch document passes before any media object is created.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "scene/scene.hpp"

namespace scene {

// Runs the rules in their fixed order and returns the first failure's message.
// Reads the environment (apple_gl) and the file system (existence checks) only.
std::expected<void, std::string> validate(const Scene& scene, uint64_t duration_limit_seconds);

// Positive dimensions whose frame fits H.264 Level 5.1 at the given rate.
std::expected<void, std::string> local_h264_dimensions(int32_t width, int32_t height, uint32_t fps);

}  // namespace scene
