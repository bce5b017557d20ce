// RGBA images and the PNG/JPEG decoding that turns files and embedded textures into them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "assets/file.hpp"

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

// The picture size a header declares.
struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size declared by a PNG or JPEG header (by signature), read without decoding or
// allocating any pixel; "unsupported image format" for anything else.
std::expected<ImageSize, std::string> image_size(std::span<const uint8_t> bytes);

// Decoders convert every colour type and bit depth to RGBA8. Errors carry the codec's message.
// A picture wider or taller than 16384 pixels or larger than 256 MiB as RGBA is refused
// from its header, before anything is allocated for it ("PNG image is too large",
// "JPEG image is too large").
std::expected<Image, std::string> decode_png(std::span<const uint8_t> bytes);
std::expected<Image, std::string> decode_jpeg(std::span<const uint8_t> bytes);
// Decodes PNG or JPEG by signature; anything else is "unsupported image format".
std::expected<Image, std::string> decode_image(std::span<const uint8_t> bytes);

}  // namespace assets
