// Colour strings and the bounds of bitmap reads.
#include <gtest/gtest.h>

#include <vector>

#include "bitmap.hpp"

namespace handrel {
namespace {

TEST(Colour, SixLowercaseHexDigits) {
  EXPECT_EQ(colour_string(0x12, 0x34, 0x56), "123456");
  EXPECT_EQ(colour_string(0, 0, 0), "000000");
  EXPECT_EQ(colour_string(0xFF, 0x80, 0x00), "ff8000");
  EXPECT_EQ(colour_string(0xAB, 0xCD, 0xEF), "abcdef");
}

// A 2 x 2 bitmap of B, G, R, A pixels with 4 bytes of row padding.
std::vector<uint8_t> padded_image() {
  return {0x03, 0x02, 0x01, 0, 0x13, 0x12, 0x11, 0, 0xEE, 0xEE, 0xEE, 0xEE,
          0x23, 0x22, 0x21, 0, 0x33, 0x32, 0x31, 0, 0xEE, 0xEE, 0xEE, 0xEE};
}

TEST(Bitmap, ReadsPixelsThroughByteWidth) {
  const auto image = padded_image();
  const auto bitmap = copy_bitmap(image, 2, 2, 12, 32, 4);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(pixel_colour(*bitmap, 0, 0), "010203");
  EXPECT_EQ(pixel_colour(*bitmap, 1, 0), "111213");
  EXPECT_EQ(pixel_colour(*bitmap, 0, 1), "212223");
  EXPECT_EQ(pixel_colour(*bitmap, 1, 1), "313233");
}

TEST(Bitmap, RefusesPointsOutsideItsSize) {
  const auto image = padded_image();
  const auto bitmap = copy_bitmap(image, 2, 2, 12, 32, 4);
  ASSERT_TRUE(bitmap);
  for (auto [x, y] : {std::pair{2, 0}, {0, 2}, {-1, 0}, {0, -1}}) {
    EXPECT_EQ(pixel_colour(*bitmap, x, y).error(), kOutsideBitmap) << x << "," << y;
  }
}

TEST(Bitmap, RefusesAnImageShorterThanItsRows) {
  const auto image = padded_image();
  EXPECT_EQ(copy_bitmap(image, 2, 3, 12, 32, 4).error(), kImageTooShort);
  EXPECT_EQ(copy_bitmap({}, 1, 1, 4, 32, 4).error(), kImageTooShort);
  // Sizes whose product overflows 32 bits are still compared in full.
  EXPECT_EQ(copy_bitmap(image, 1, 65536, 65536, 32, 4).error(), kImageTooShort);
}

TEST(Bitmap, RefusesAPixelThatDimensionsPlaceOutsideTheImage) {
  const auto image = padded_image();
  // byteWidth 4 for a 2-pixel-wide bitmap: the last pixel starts at 8 of an 8-byte image.
  const auto narrow = copy_bitmap(image, 2, 2, 4, 32, 4);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(pixel_colour(*narrow, 0, 1), "111213");
  EXPECT_EQ(pixel_colour(*narrow, 1, 1).error(), kPixelOutsideImage);
  // 255 bytes per pixel runs off a 24-byte image at x = 1.
  const auto wide = copy_bitmap(image, 2, 2, 12, 32, 255);
  ASSERT_TRUE(wide);
  EXPECT_EQ(pixel_colour(*wide, 1, 0).error(), kPixelOutsideImage);
  // A one-byte row cannot hold blue, green and red.
  const auto tiny = copy_bitmap(image, 1, 1, 1, 8, 1);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(pixel_colour(*tiny, 0, 0).error(), kPixelOutsideImage);
}

}  // namespace
}  // namespace handrel
