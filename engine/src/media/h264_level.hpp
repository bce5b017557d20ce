// The H.264 level that remote encoders (tiers and support sessions) are configured with.
#pragma once

#include <cstdint>
#include <string>

namespace media {

// "3.1" when the size and rate fit H.264 Level 3.1 (3600 macroblocks, 14 Mbit/s), else "4".
inline std::string remote_h264_level(uint32_t width, uint32_t height, uint32_t bits_per_second) {
  const uint64_t macroblocks = ((uint64_t{width} + 15) / 16) * ((uint64_t{height} + 15) / 16);
  return macroblocks <= 3600 && bits_per_second <= 14'000'000 ? "3.1" : "4";
}

}  // namespace media
