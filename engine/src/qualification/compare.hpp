// Comparison of the decoded qualification frame with the renderer's readback.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qualification {

inline constexpr double kMinimumPsnr = 25.0;

// RGB peak signal-to-noise ratio in dB of two RGBA frames of equal length (alpha is
// ignored); infinite for identical frames.
std::expected<double, std::string> rgb_psnr(std::span<const uint8_t> readback,
                                            std::span<const uint8_t> decoded);

// Writes the measured ratio to standard error and fails below 25 dB.
std::expected<void, std::string> compare(std::span<const uint8_t> readback,
                                         std::span<const uint8_t> decoded);

}  // namespace qualification
