// gst-launch descriptions of the composed main bin and of a remote tier bin.
#pragma once

#include <cstdint>
#include <string>

#include "scene/scene.hpp"

namespace runtime {

// appsrc `main_frames` → `cadence` → `scale` → `scene_input` → `scene` → `scene_output`
// → [`composed` tee] → local encoder stage → `encoded` appsink.
std::string main_bin_description(const scene::Scene& scene);

// One remote tier of w × h at `rate_kbps` and H.264 level `level`.
std::string tier_bin_description(const scene::Scene& scene, int32_t width, int32_t height,
                                 uint32_t rate_kbps, const std::string& level);

// "3.1" when the frame and bit rate fit H.264 Level 3.1, otherwise "4".
std::string remote_h264_level(uint32_t width, uint32_t height, uint32_t bits_per_second);

}  // namespace runtime
