// PNG and JPEG decoding to RGBA8, with images encoded here by libspng and libjpeg.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "assets/image.hpp"

namespace {

// Encodes 8-bit samples whose channel count follows colour_type. The PNG is built in memory, and
// the buffer the library returns belongs to the caller, so it is copied out and then freed.
std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, uint8_t colour_type,
                                const std::vector<uint8_t>& samples) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = colour_type;
  spng_set_ihdr(ctx, &ihdr);
  // A failed encode is reported through EXPECT_EQ but the function goes on, so the test that
  // called it fails on its own assertions.
  int rc =
      spng_encode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  EXPECT_EQ(rc, 0) << spng_strerror(rc);
  size_t size = 0;
  int error = 0;
  auto* data = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
  std::vector<uint8_t> out(data, data + size);
  free(data);
  spng_ctx_free(ctx);
  return out;
}

// Encodes at quality 95, optionally progressive, into a buffer allocated by jpeg_mem_dest that the
// caller must free. Rows are handed over one at a time.
std::vector<uint8_t> encode_jpeg(uint32_t width, uint32_t height, int components,
                                 const std::vector<uint8_t>& samples, bool progressive = false) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < height) {
    // Row r starts at r × width × components. For example, row 2 of a 16-wide RGB image starts at
    // byte 96. The const_cast is needed because JSAMPROW is a non-const pointer.
    JSAMPROW row = const_cast<uint8_t*>(samples.data()) + info.next_scanline * width * components;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<uint8_t> out(buffer, buffer + size);
  free(buffer);
  jpeg_destroy_compress(&info);
  return out;
}

// PNG is lossless, so every byte must survive. The samples are laid out with y in the outer loop,
// so an exact match also proves that rows come back top first.
TEST(AssetsPngDecode, RgbaKeepsEveryByteRowsTopFirst) {
  std::vector<uint8_t> rgba;
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 7; ++x)
      rgba.insert(rgba.end(), {uint8_t(x * 30), uint8_t(y * 50), uint8_t(x + y), uint8_t(255 - x)});
  auto image = assets::decode_image(encode_png(7, 5, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, rgba));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 7u);
  EXPECT_EQ(image->height, 5u);
  EXPECT_EQ(image->pixels, rgba);
}

// Each grey sample is copied into all three colour channels, so 10 becomes 10,10,10,255. RGB gains
// an alpha of 255.
TEST(AssetsPngDecode, GreyAndRgbBecomeOpaqueRgba) {
  auto grey = assets::decode_png(encode_png(2, 1, SPNG_COLOR_TYPE_GRAYSCALE, {10, 200}));
  ASSERT_TRUE(grey) << grey.error();
  EXPECT_EQ(grey->pixels, (std::vector<uint8_t>{10, 10, 10, 255, 200, 200, 200, 255}));
  auto rgb = assets::decode_png(encode_png(1, 2, SPNG_COLOR_TYPE_TRUECOLOR, {1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(rgb) << rgb.error();
  EXPECT_EQ(rgb->pixels, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST(AssetsPngDecode, DamagedDataGivesTheDecodersMessage) {
  auto png = encode_png(4, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, std::vector<uint8_t>(64, 7));
  png.resize(png.size() / 2);
  auto truncated = assets::decode_png(png);
  ASSERT_FALSE(truncated);
  EXPECT_FALSE(truncated.error().empty());
  // Only the 8-byte signature followed by zero bytes, with no complete chunk after it.
  std::vector<uint8_t> junk = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0};
  EXPECT_FALSE(assets::decode_png(junk));
  // A flipped bit in the image data fails its checksum.
  auto corrupt = encode_png(4, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, std::vector<uint8_t>(64, 7));
  // The search skips the terminating NUL of the literal and finds the chunk type. The data begins
  // four bytes later, so idat + 6 is the third byte of the compressed image data.
  size_t idat =
      std::search(corrupt.begin(), corrupt.end(), std::begin("IDAT"), std::end("IDAT") - 1) -
      corrupt.begin();
  ASSERT_LT(idat + 6, corrupt.size());
  corrupt[idat + 6] ^= 0x40;
  EXPECT_FALSE(assets::decode_png(corrupt));
}

// JPEG is lossy, so each channel of the solid colour may differ by up to 4, while alpha must be
// exactly 255.
TEST(AssetsJpegDecode, RgbAndGreyBecomeOpaqueRgba) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 16 * 8; ++i) rgb.insert(rgb.end(), {200, 40, 90});
  auto colour = assets::decode_image(encode_jpeg(16, 8, 3, rgb));
  ASSERT_TRUE(colour) << colour.error();
  ASSERT_EQ(colour->width, 16u);
  ASSERT_EQ(colour->height, 8u);
  for (size_t i = 0; i < colour->pixels.size(); i += 4) {
    EXPECT_NEAR(colour->pixels[i], 200, 4);
    EXPECT_NEAR(colour->pixels[i + 1], 40, 4);
    EXPECT_NEAR(colour->pixels[i + 2], 90, 4);
    EXPECT_EQ(colour->pixels[i + 3], 255);
  }
  // A top half black and a bottom half white keep their order (rows top first).
  std::vector<uint8_t> grey(16 * 16, 0);
  std::fill(grey.begin() + 16 * 8, grey.end(), 255);
  auto bands = assets::decode_jpeg(encode_jpeg(16, 16, 1, grey));
  ASSERT_TRUE(bands) << bands.error();
  // In a 16 by 16 image, row 1 lies in the black top half and row 14 in the white bottom half. The
  // margins of 10 and 245 allow for blur near the edge at row 8.
  EXPECT_LT(bands->at(3, 1)[0], 10);
  EXPECT_GT(bands->at(3, 14)[0], 245);
  EXPECT_EQ(bands->at(3, 14)[1], bands->at(3, 14)[0]);
  EXPECT_EQ(bands->at(3, 14)[3], 255);
}

TEST(AssetsJpegDecode, DamagedDataGivesTheDecodersMessage) {
  auto jpeg = encode_jpeg(8, 8, 1, std::vector<uint8_t>(64, 90));
  // Twenty bytes cut the stream well before any image data.
  jpeg.resize(20);
  auto result = assets::decode_jpeg(jpeg);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

// The JPEG with its frame header (SOF0 or SOF2) rewritten to declare width × height.
std::vector<uint8_t> declaring(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height) {
  // Looks for the SOF0 or SOF2 marker. After the marker come a two-byte length and a one-byte
  // precision, so height sits at i+5..i+6 and width at i+7..i+8, both big-endian. For example,
  // 60000 is written as 0xEA, 0x60. The bound i + 9 < size keeps i + 8 in range.
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8), jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8), jpeg[i + 8] = static_cast<uint8_t>(width);
      return jpeg;
    }
  }
  // Without a frame header, the test records a failure and returns the data unchanged.
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A file of a few kilobytes may declare a picture of gigabytes. The declared size is judged
// from the header, before the decoder allocates anything for the picture (a progressive
// decoder keeps whole-image coefficient buffers).
TEST(AssetsJpegDecode, DeclaredSizeBeyondTheBoundsIsRefusedFromTheHeader) {
  // The case 16385 by 16 shows that one side over the limit is refused even with a tiny area. The
  // case 16000 by 16000 is 256,000,000 pixels, so it is refused on area alone.
  std::vector<uint8_t> rgb(16 * 16 * 3, 120);
  struct Case {
    bool progressive;
    uint16_t width, height;
  } cases[] = {
      {true, 60000, 60000},  // sides beyond the bound
      {false, 60000, 60000},
      {true, 16385, 16},
      {true, 16000, 16000},  // each side allowed, the picture too large
  };
  for (const auto& c : cases) {
    const auto jpeg = declaring(encode_jpeg(16, 16, 3, rgb, c.progressive), c.width, c.height);
    // The file is small, so a refusal can only come from the declared size and not from the actual
    // data.
    ASSERT_LT(jpeg.size(), 4096u);
    auto result = assets::decode_jpeg(jpeg);
    ASSERT_FALSE(result) << c.width << "x" << c.height;
    EXPECT_EQ(result.error(), "JPEG image is too large") << c.width << "x" << c.height;
  }
  // Within the bounds, a progressive image still decodes.
  auto small = assets::decode_jpeg(encode_jpeg(16, 16, 3, rgb, true));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->width, 16u);
}

// image_size reports the declared size without applying the decode bounds, so 60000 by 5 is
// returned as declared.
TEST(AssetsImageSize, ReadFromTheHeaderAlone) {
  std::vector<uint8_t> rgb(16 * 8 * 3, 120);
  const auto jpeg = encode_jpeg(16, 8, 3, rgb);
  EXPECT_EQ(assets::image_size(jpeg), (assets::ImageSize{16, 8}));
  EXPECT_EQ(assets::image_size(declaring(jpeg, 60000, 5)), (assets::ImageSize{60000, 5}));
  auto png = encode_png(3, 2, SPNG_COLOR_TYPE_GRAYSCALE, std::vector<uint8_t>(6, 1));
  EXPECT_EQ(assets::image_size(png), (assets::ImageSize{3, 2}));
  // Only the header is read: the PNG cut right after it still has a size.
  png.resize(33);
  EXPECT_EQ(assets::image_size(png), (assets::ImageSize{3, 2}));
  const std::vector<uint8_t> text = {'h', 'i'};
  EXPECT_EQ(assets::image_size(text), std::unexpected(std::string("unsupported image format")));
  // Four bytes of a JPEG do not reach its frame header, so no size can be read.
  EXPECT_FALSE(assets::image_size(std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 4)));
}

// Content is checked by its signature. Extensions are matched without regard to case, as ".PNG"
// shows. A GIF signature is Unknown, and decoding it gives the unsupported-format text.
TEST(AssetsImageFormat, SignatureThenExtension) {
  EXPECT_EQ(assets::sniff_format(encode_png(1, 1, SPNG_COLOR_TYPE_GRAYSCALE, {0})),
            assets::ImageFormat::Png);
  EXPECT_EQ(assets::sniff_format(encode_jpeg(1, 1, 1, {0})), assets::ImageFormat::Jpeg);
  std::vector<uint8_t> text = {'G', 'I', 'F', '8', '9', 'a'};
  EXPECT_EQ(assets::sniff_format(text), assets::ImageFormat::Unknown);
  EXPECT_EQ(assets::decode_image(text).error(), "unsupported image format");
  EXPECT_EQ(assets::format_from_extension("/a/b.PNG"), assets::ImageFormat::Png);
  EXPECT_EQ(assets::format_from_extension("/a/b.jpeg"), assets::ImageFormat::Jpeg);
  EXPECT_EQ(assets::format_from_extension("/a/b"), assets::ImageFormat::Unknown);
}

TEST(AssetsReadFile, MissingFileGivesTheSystemsText) {
  auto missing = assets::read_file("/nonexistent/zeltrane/file.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // The std::string keeps the embedded NUL, with its length of 18, so the path is refused instead
  // of being read as /etc/hostname.
  auto cut = assets::read_file(std::string("/etc/hostname\0.png", 18));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Invalid argument");
  // A readable file comes back byte for byte and is removed afterwards.
  auto path = std::filesystem::temp_directory_path() / "assets_read_file_test.bin";
  std::ofstream(path, std::ios::binary) << "abc";
  auto bytes = assets::read_file(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
  std::filesystem::remove(path);
}

}  // namespace
