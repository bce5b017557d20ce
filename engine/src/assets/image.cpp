// PNG decoding with libspng, JPEG decoding with libjpeg-turbo, both to RGBA8.
#include "assets/image.hpp"

#include <jpeglib.h>
#include <spng.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

namespace assets {

namespace {

// Larger images are refused from their headers, before any pixel memory is allocated:
// no texture of the renderer may be larger (GL's usual limit is 16384 per side), and no
// logo or model texture comes near 256 MiB.
constexpr uint32_t kMaxDimension = 16384;
constexpr size_t kMaxDecodedBytes = size_t{256} << 20;
// libjpeg's own working memory: a progressive or multi-scan picture keeps whole-image
// coefficient buffers (two bytes a sample) besides the RGBA result.
constexpr long kMaxJpegWorkingBytes = long{512} << 20;

bool within_bounds(uint32_t width, uint32_t height) {
  return width <= kMaxDimension && height <= kMaxDimension &&
         size_t{width} * height * 4 <= kMaxDecodedBytes;
}

// The pixel buffer, or none when the system cannot provide it.
std::optional<std::vector<uint8_t>> allocate(size_t bytes) {
  try {
    return std::vector<uint8_t>(bytes);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

ImageFormat sniff_format(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= 8 && std::equal(kPng, kPng + 8, bytes.begin())) return ImageFormat::Png;
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff)
    return ImageFormat::Jpeg;
  return ImageFormat::Unknown;
}

ImageFormat format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".png") return ImageFormat::Png;
  if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::Jpeg;
  return ImageFormat::Unknown;
}

std::expected<Image, std::string> decode_png(std::span<const uint8_t> bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) return std::unexpected("PNG decoder could not be created");
  auto fail = [](int rc) { return std::unexpected(std::string(spng_strerror(rc))); };
  spng_set_image_limits(ctx.get(), kMaxDimension, kMaxDimension);
  spng_set_chunk_limits(ctx.get(), 64u << 20, 256u << 20);
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return fail(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return fail(rc);
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return fail(rc);
  if (!within_bounds(ihdr.width, ihdr.height) || size != size_t{ihdr.width} * ihdr.height * 4)
    return std::unexpected("PNG image is too large");
  auto pixels = allocate(size);
  if (!pixels) return std::unexpected("PNG image is too large");
  Image image{ihdr.width, ihdr.height, std::move(*pixels)};
  if (int rc =
          spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return fail(rc);
  return image;
}

namespace {

// libjpeg reports fatal errors through error_exit; this one jumps back with the message.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// The libjpeg calls live in these two functions, with no C++ objects that need destructors
// between setjmp and longjmp. The first reads the header and works out the output size,
// the second decodes into pixels that the caller has sized in between.
bool jpeg_header(jpeg_decompress_struct* info, JpegError* error, std::span<const uint8_t> bytes,
                 bool* cmyk) {
  if (setjmp(error->jump)) return false;
  jpeg_create_decompress(info);
  info->mem->max_memory_to_use = kMaxJpegWorkingBytes;
  jpeg_mem_src(info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(info, TRUE);
  *cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  info->out_color_space = *cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_calc_output_dimensions(info);
  return true;
}

bool jpeg_pixels(jpeg_decompress_struct* info, JpegError* error, uint8_t* pixels) {
  if (setjmp(error->jump)) return false;
  jpeg_start_decompress(info);
  const size_t stride = size_t{info->output_width} * 4;
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = pixels + size_t{info->output_scanline} * stride;
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

// A decompressor that is always destroyed, with its error manager wired to JpegError.
struct Jpeg {
  jpeg_decompress_struct info{};
  JpegError error{};
  Jpeg() {
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpeg_fail;
    error.manager.emit_message = jpeg_quiet;
  }
  Jpeg(const Jpeg&) = delete;
  Jpeg& operator=(const Jpeg&) = delete;
  ~Jpeg() { jpeg_destroy_decompress(&info); }
  std::string message() const { return error.message; }
};

std::expected<ImageSize, std::string> png_size(std::span<const uint8_t> bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) return std::unexpected("PNG decoder could not be created");
  spng_ihdr ihdr{};
  int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc != 0) return std::unexpected(std::string(spng_strerror(rc)));
  return ImageSize{ihdr.width, ihdr.height};
}

}  // namespace

std::expected<Image, std::string> decode_jpeg(std::span<const uint8_t> bytes) {
  Jpeg jpeg;
  bool cmyk = false;
  if (!jpeg_header(&jpeg.info, &jpeg.error, bytes, &cmyk)) return std::unexpected(jpeg.message());
  const uint32_t width = jpeg.info.output_width, height = jpeg.info.output_height;
  if (!within_bounds(width, height)) return std::unexpected("JPEG image is too large");
  auto pixels = allocate(size_t{width} * height * 4);
  if (!pixels) return std::unexpected("JPEG image is too large");
  if (!jpeg_pixels(&jpeg.info, &jpeg.error, pixels->data())) return std::unexpected(jpeg.message());
  if (cmyk) {
    // Adobe writes CMYK inverted; libjpeg hands it over as stored.
    for (size_t i = 0; i < pixels->size(); i += 4) {
      uint8_t* p = pixels->data() + i;
      unsigned k = p[3];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * k / 255);
      p[3] = 255;
    }
  }
  return Image{width, height, std::move(*pixels)};
}

std::expected<ImageSize, std::string> image_size(std::span<const uint8_t> bytes) {
  switch (sniff_format(bytes)) {
    case ImageFormat::Png:
      return png_size(bytes);
    case ImageFormat::Jpeg: {
      Jpeg jpeg;
      bool cmyk = false;
      if (!jpeg_header(&jpeg.info, &jpeg.error, bytes, &cmyk))
        return std::unexpected(jpeg.message());
      return ImageSize{jpeg.info.image_width, jpeg.info.image_height};
    }
    case ImageFormat::Unknown:
      break;
  }
  return std::unexpected("unsupported image format");
}

std::expected<Image, std::string> decode_image(std::span<const uint8_t> bytes) {
  switch (sniff_format(bytes)) {
    case ImageFormat::Png:
      return decode_png(bytes);
    case ImageFormat::Jpeg:
      return decode_jpeg(bytes);
    case ImageFormat::Unknown:
      break;
  }
  return std::unexpected("unsupported image format");
}

}  // namespace assets
