// RGBA images and the PNG/JPEG decoding that turns files and embedded textures into them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace assets {

// width × height pixels of four bytes R, G, B, A (not premultiplied), rows top first, no padding.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;

  static Image transparent(uint32_t width, uint32_t height) {
    return Image{width, height, std::vector<uint8_t>(size_t{width} * height * 4, 0)};
  }
  uint8_t* at(uint32_t x, uint32_t y) { return pixels.data() + (size_t{y} * width + x) * 4; }
  const uint8_t* at(uint32_t x, uint32_t y) const {
    return pixels.data() + (size_t{y} * width + x) * 4;
  }
  friend bool operator==(const Image&, const Image&) = default;
};

enum class ImageFormat { Unknown, Png, Jpeg };

// The format named by the leading bytes (signature), Unknown when neither PNG nor JPEG.
ImageFormat sniff_format(std::span<const uint8_t> bytes);
// The format named by a file extension (".png", ".jpg", ".jpeg", any case).
ImageFormat format_from_extension(const std::filesystem::path& path);

// Decoders convert every colour type and bit depth to RGBA8. Errors carry the codec's message.
std::expected<Image, std::string> decode_png(std::span<const uint8_t> bytes);
std::expected<Image, std::string> decode_jpeg(std::span<const uint8_t> bytes);
// Decodes PNG or JPEG by signature; anything else is "unsupported image format".
std::expected<Image, std::string> decode_image(std::span<const uint8_t> bytes);

// The whole file; an I/O failure gives the system's error text.
std::expected<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path& path);

}  // namespace assets
