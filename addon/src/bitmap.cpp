// Colour strings and the bounds checks of bitmap reads.
#include "bitmap.hpp"

#include <cstdio>
#include <cstring>

namespace handrel {

// Packs the three bytes into one 24-bit value, so `%06x` always gives six lowercase digits plus
// the terminator, which fits the 8-byte buffer; for example red 0x12, green 0xAB and blue 0x03
// give "12ab03".
std::string colour_string(uint8_t red, uint8_t green, uint8_t blue) {
  char text[8];
  std::snprintf(text, sizeof text, "%06x", (red << 16) | (green << 8) | blue);
  return text;
}

std::expected<Bitmap, std::string> copy_bitmap(std::span<const uint8_t> image, uint32_t width,
                                               uint32_t height, uint32_t byte_width,
                                               uint8_t bits_per_pixel, uint8_t bytes_per_pixel) {
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.byte_width = byte_width;
  bitmap.bits_per_pixel = bits_per_pixel;
  bitmap.bytes_per_pixel = bytes_per_pixel;
  // Multiplies in 64 bits so two large 32-bit fields cannot wrap. For example, height 100 and
  // byte_width 400 need 40000 bytes, and a 39999-byte image is refused.
  const uint64_t size = static_cast<uint64_t>(height) * byte_width;
  if (size > image.size()) return std::unexpected(kImageTooShort);
  bitmap.image.reset(new uint8_t[size]);
  // With a size of zero the copy is skipped, because an empty span's data pointer may be null; the
  // bitmap still gets an empty array.
  if (size > 0) std::memcpy(bitmap.image.get(), image.data(), size);
  return bitmap;
}

std::expected<std::string, std::string> pixel_colour(const Bitmap& bitmap, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= bitmap.width ||
      static_cast<uint32_t>(y) >= bitmap.height) {
    return std::unexpected(kOutsideBitmap);
  }
  // The row and column offsets come from the caller's byte_width and bytes_per_pixel, not from
  // width. For example, with byte_width 16 and 4 bytes per pixel, (3, 1) starts at 16 + 12 = 28.
  const uint64_t offset = static_cast<uint64_t>(y) * bitmap.byte_width +
                          static_cast<uint64_t>(x) * bitmap.bytes_per_pixel;
  // Three bytes (blue, green, red) are read from the offset. Since byte_width may disagree with
  // width, this check is separate from the coordinate check above.
  if (offset + 3 > bitmap.image_size()) return std::unexpected(kPixelOutsideImage);
  const uint8_t* pixel = bitmap.image.get() + offset;
  return colour_string(pixel[2], pixel[1], pixel[0]);
}

}  // namespace handrel
