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
#include <system_error>

namespace assets {

namespace {

// Larger images are refused before any pixel memory is allocated.
constexpr uint32_t kMaxDimension = 32768;
constexpr size_t kMaxDecodedBytes = size_t{1} << 30;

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
  if (size > kMaxDecodedBytes || size != size_t{ihdr.width} * ihdr.height * 4)
    return std::unexpected("PNG image is too large");
  Image image{ihdr.width, ihdr.height, std::vector<uint8_t>(size)};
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

// All libjpeg calls live here, with no C++ objects that need destructors between setjmp and
// longjmp; `pixels` is sized by the caller through `reserve`.
bool jpeg_run(jpeg_decompress_struct* info, JpegError* error, std::span<const uint8_t> bytes,
              std::vector<uint8_t>* pixels, uint32_t* width, uint32_t* height, bool* cmyk) {
  if (setjmp(error->jump)) return false;
  jpeg_create_decompress(info);
  jpeg_mem_src(info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(info, TRUE);
  *cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  info->out_color_space = *cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(info);
  *width = info->output_width;
  *height = info->output_height;
  if (*width > kMaxDimension || *height > kMaxDimension) {
    std::snprintf(error->message, sizeof error->message, "JPEG image is too large");
    return false;
  }
  pixels->resize(size_t{*width} * *height * 4);
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = pixels->data() + size_t{info->output_scanline} * *width * 4;
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

}  // namespace

std::expected<Image, std::string> decode_jpeg(std::span<const uint8_t> bytes) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
  bool cmyk = false;
  bool ok = jpeg_run(&info, &error, bytes, &pixels, &width, &height, &cmyk);
  jpeg_destroy_decompress(&info);
  if (!ok) return std::unexpected(std::string(error.message));
  if (cmyk) {
    // Adobe writes CMYK inverted; libjpeg hands it over as stored.
    for (size_t i = 0; i < pixels.size(); i += 4) {
      unsigned k = pixels[i + 3];
      for (int c = 0; c < 3; ++c) pixels[i + c] = static_cast<uint8_t>(pixels[i + c] * k / 255);
      pixels[i + 3] = 255;
    }
  }
  return Image{width, height, std::move(pixels)};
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

std::expected<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  // A NUL byte would cut the name short and open some other file.
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(std::generic_category().message(EINVAL));
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(std::generic_category().message(errno));
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, file.get()))
    bytes.insert(bytes.end(), chunk, chunk + n);
  if (std::ferror(file.get())) return std::unexpected(std::generic_category().message(errno));
  return bytes;
}

}  // namespace assets
