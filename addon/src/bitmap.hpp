// The bitmap record that screen captures produce and "getColor" reads, with its checks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace handrel {

struct Bitmap {
  std::unique_ptr<uint8_t[]> image;  // height * byte_width bytes
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t byte_width = 0;
  uint8_t bits_per_pixel = 0;
  uint8_t bytes_per_pixel = 0;

  size_t image_size() const { return static_cast<size_t>(height) * byte_width; }
};

inline constexpr const char* kOutsideBitmap =
    "Requested coordinates are outside the bitmap's dimensions.";
inline constexpr const char* kImageTooShort =
    "The bitmap's image is shorter than height × byteWidth bytes.";
inline constexpr const char* kPixelOutsideImage =
    "The bitmap's byteWidth and bytesPerPixel place the pixel outside its image.";

// "rrggbb" in lowercase hexadecimal.
std::string colour_string(uint8_t red, uint8_t green, uint8_t blue);

// A bitmap with a copy of height * byte_width bytes of `image`; refused when the image is
// shorter than that.
std::expected<Bitmap, std::string> copy_bitmap(std::span<const uint8_t> image, uint32_t width,
                                               uint32_t height, uint32_t byte_width,
                                               uint8_t bits_per_pixel, uint8_t bytes_per_pixel);

// The colour string of the pixel at (x, y), whose bytes blue, green and red start at
// y * byte_width + x * bytes_per_pixel; never reads outside the image.
std::expected<std::string, std::string> pixel_colour(const Bitmap& bitmap, int32_t x, int32_t y);

}  // namespace handrel
