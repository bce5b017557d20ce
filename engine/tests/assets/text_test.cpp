// Text painting with DejaVu Sans as the primary font and Noto Color Emoji as a colour fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "assets/text.hpp"

namespace {

// Fonts are read from system font paths, so both files must be installed for these tests.
const std::filesystem::path kPrimary = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::filesystem::path kEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
// A distinctive text colour, so is_glyph can tell text pixels from black outline pixels by exact
// RGB match.
constexpr assets::Rgb kColour = {10, 200, 30};

// Fixture that gives each test a painter with DejaVu Sans as font 0 and the colour emoji font as
// fallback font 1.
class AssetsTextPainter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = assets::TextPainter::with_fallback(kPrimary, {kEmoji});
    ASSERT_TRUE(made) << made.error();
    // Held in an optional so it is filled from the returned value only after the creation check
    // has passed.
    painter.emplace(std::move(*made));
  }
  std::optional<assets::TextPainter> painter;
};

// A pixel is text when it is visible and its RGB equals kColour exactly. Outline pixels are black,
// so they never match.
bool is_glyph(const uint8_t* p) {
  return p[3] > 0 && p[0] == kColour[0] && p[1] == kColour[1] && p[2] == kColour[2];
}

struct Columns {
  int first, last;
};
// Columns range [first, last] of pixels with alpha > 0 in rows [y0, y1); -1 when none.
Columns opaque_columns(const assets::Image& image, uint32_t y0, uint32_t y1, bool glyph_only) {
  int first = -1, last = -1;
  // y1 is clamped to the image height, so callers may pass a bound past the last row.
  for (uint32_t y = y0; y < std::min(y1, image.height); ++y)
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = image.at(x, y);
      // With glyph_only set, only text-coloured pixels count. Otherwise any visible pixel counts,
      // outline included.
      if (glyph_only ? !is_glyph(p) : p[3] == 0) continue;
      if (first < 0 || int(x) < first) first = int(x);
      last = std::max(last, int(x));
    }
  return {first, last};
}

// Family name and weight come from the primary face: 400 for the regular file and 700 for the bold
// one.
TEST(AssetsTextPainterCreate, FamilyAndWeightOfThePrimaryFace) {
  auto painter = assets::TextPainter::with_fallback(kPrimary, {});
  ASSERT_TRUE(painter) << painter.error();
  EXPECT_EQ(painter->family(), "DejaVu Sans");
  EXPECT_EQ(painter->weight(), 400);
  auto bold = assets::TextPainter::with_fallback(
      "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", {});
  ASSERT_TRUE(bold) << bold.error();
  EXPECT_EQ(bold->weight(), 700);
}

// Errors from the primary and from any fallback surface with the same messages. A missing file
// gives the system's text; a non-font or compressed PCF file gives the no-usable-face message.
TEST(AssetsTextPainterCreate, Errors) {
  auto not_a_font = std::filesystem::temp_directory_path() / "assets_text_not_a_font.ttf";
  std::ofstream(not_a_font) << "definitely not a font";
  struct Case {
    std::filesystem::path primary;
    std::vector<std::filesystem::path> fallbacks;
    std::string error;
  } cases[] = {
      {"/nonexistent/font.ttf", {}, "No such file or directory"},
      {not_a_font, {}, "font file contained no usable face"},
      {kPrimary, {kEmoji, "/nonexistent/fallback.ttf"}, "No such file or directory"},
      {kPrimary, {not_a_font}, "font file contained no usable face"},
      {"/usr/share/fonts/X11/misc/4x6-ISO8859-2.pcf.gz", {}, "font file contained no usable face"},
  };
  for (const auto& c : cases) {
    auto painter = assets::TextPainter::with_fallback(c.primary, c.fallbacks);
    ASSERT_FALSE(painter) << c.primary;
    EXPECT_EQ(painter.error(), c.error) << c.primary;
  }
  std::filesystem::remove(not_a_font);
}

// Empty text measures as a single empty line of width 0. Painting it still yields an image of the
// requested size with every byte zero.
TEST_F(AssetsTextPainter, EmptyTextIsOneEmptyLineAndTransparent) {
  auto m = painter->measure("", 24, 300);
  EXPECT_EQ(m.lines, std::vector<std::string>{""});
  EXPECT_EQ(m.width, 0);
  auto image = painter->paint("", 40, 30, 24, kColour);
  EXPECT_EQ(image.width, 40u);
  EXPECT_EQ(image.height, 30u);
  EXPECT_TRUE(
      std::all_of(image.pixels.begin(), image.pixels.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(AssetsTextPainter, UnusableFontSizesPaintNothing) {
  // Zero, negative, NaN and 1e9 sizes all give a fully transparent image of the requested 20x10
  // size (800 bytes) and one empty measured line.
  for (float size : {0.0f, -3.0f, std::nanf(""), 1e9f}) {
    auto image = painter->paint("abc", 20, 10, size, kColour);
    EXPECT_EQ(image.pixels.size(), 20u * 10 * 4);
    EXPECT_TRUE(
        std::all_of(image.pixels.begin(), image.pixels.end(), [](uint8_t b) { return b == 0; }));
    auto m = painter->measure("abc", size, 100);
    EXPECT_EQ(m.lines, std::vector<std::string>{""});
    EXPECT_EQ(m.width, 0);
  }
}

TEST_F(AssetsTextPainter, ExplicitBreaksStartLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"ab\ncd", {"ab", "cd"}},
      {"ab\r\ncd", {"ab", "cd"}},
      {"ab\n\ncd", {"ab", "", "cd"}},
      {"depth: 12.5", {"depth: 12.5"}},
  };
  // A CRLF pair counts as one break, and a blank line between two breaks stays as an empty line.
  // Punctuation such as ':' or '.' starts no line.
  for (const auto& c : cases)
    EXPECT_EQ(painter->measure(c.text, 20, 1000).lines, c.lines) << c.text;
}

TEST_F(AssetsTextPainter, LongWordBreaksBetweenGlyphs) {
  const std::string word = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // At wrap width 10000 the alphabet fits on one line; at 60 it must split into more than three
  // lines.
  auto whole = painter->measure(word, 20, 10000);
  ASSERT_EQ(whole.lines.size(), 1u);
  auto wrapped = painter->measure(word, 20, 60);
  ASSERT_GT(wrapped.lines.size(), 3u);
  std::string joined;
  for (const auto& line : wrapped.lines) {
    EXPECT_FALSE(line.empty());
    joined += line;
    // Each wrapped line, re-measured without wrapping, must fit within 60. The joined lines must
    // give back the word, so no glyph is lost or duplicated.
    EXPECT_LE(painter->measure(line, 20, 10000).width, 60.0f) << line;
  }
  EXPECT_EQ(joined, word);
  EXPECT_LE(wrapped.width, 60.0f);
  // A width above 30 shows the lines are filled with several glyphs rather than one each.
  EXPECT_GT(wrapped.width, 30.0f);
  // A line takes glyphs until the next one would overflow.
  for (size_t i = 0; i + 1 < wrapped.lines.size(); ++i) {
    // Greedy fill: appending the next line's first glyph to a line must overflow 60, so no line
    // stops early.
    std::string longer = wrapped.lines[i] + wrapped.lines[i + 1].front();
    EXPECT_GT(painter->measure(longer, 20, 10000).width, 60.0f) << longer;
  }
}

TEST_F(AssetsTextPainter, TinyWrapWidthStillPlacesOneGlyphALine) {
  // Width 1 is narrower than any glyph, yet each line still takes one glyph rather than none.
  // Three letters therefore give three lines.
  auto m = painter->measure("abc", 20, 1);
  EXPECT_EQ(m.lines, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(AssetsTextPainter, LineHeightGrowsWithScale) {
  // set_scale persists on the painter and affects the next buffer call, so setting the scale
  // before buffering matters.
  painter->set_scale(1);
  auto one = painter->buffer("a\nb", 20, 500);
  painter->set_scale(2.5);
  auto wide = painter->buffer("a\nb", 20, 500);
  // At size 20 the line height is 24 at scale 1 and 30 at scale 2.5. The second baseline sits
  // exactly one line height below the first.
  EXPECT_FLOAT_EQ(one.line_height, 24);
  EXPECT_FLOAT_EQ(wide.line_height, 30);
  ASSERT_EQ(wide.lines.size(), 2u);
  EXPECT_FLOAT_EQ(wide.lines[1].baseline - wide.lines[0].baseline, 30);
}

TEST_F(AssetsTextPainter, FallbackFontDrawsWhatThePrimaryLacks) {
  // The emoji comes from font 1 while A and B stay on font 0. No glyph id may be 0, the font's
  // missing-glyph slot.
  auto layout = painter->buffer("A\U0001F34EB", 24, 1000);
  ASSERT_EQ(layout.lines.size(), 1u);
  std::vector<uint16_t> fonts;
  for (const auto& glyph : layout.lines[0].glyphs) fonts.push_back(glyph.font);
  EXPECT_EQ(fonts, (std::vector<uint16_t>{0, 1, 0}));
  for (const auto& glyph : layout.lines[0].glyphs) EXPECT_NE(glyph.glyph, 0u);
  // Mixing fonts does not split the line when measuring.
  auto m = painter->measure("A\U0001F34EB", 24, 1000);
  EXPECT_EQ(m.lines, std::vector<std::string>{"A\U0001F34EB"});
}

TEST_F(AssetsTextPainter, ColourGlyphKeepsItsColours) {
  // The text colour is pure blue, yet the emoji must show over 100 fully opaque reddish pixels. No
  // pixel may be exactly the text colour, so colour glyphs are not tinted.
  auto image = painter->paint("\U0001F34E", 60, 50, 32, {0, 0, 255});
  size_t red = 0;  // the apple
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    const uint8_t* p = &image.pixels[i];
    if (p[3] == 255 && p[0] > 180 && p[1] < 90 && p[2] < 90) ++red;
    EXPECT_FALSE(p[3] > 0 && p[0] == 0 && p[1] == 0 && p[2] == 255) << "drawn in the text colour";
  }
  EXPECT_GT(red, 100u);
}

// Every alpha > 0 pixel lies within Chebyshev distance r of a glyph pixel, and some at exactly r.
void expect_outline_radius(const assets::Image& image, int r) {
  // Collects every text-coloured pixel first. For each other visible pixel, the brute-force scan
  // below then finds the Chebyshev distance to the nearest one.
  std::vector<std::pair<int, int>> glyph;
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      if (is_glyph(image.at(x, y))) glyph.emplace_back(x, y);
  ASSERT_FALSE(glyph.empty());
  int widest = 0;
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = image.at(x, y);
      if (p[3] == 0 || is_glyph(p)) continue;
      // Any visible pixel that is not text must be pure black outline.
      EXPECT_EQ(p[0] + p[1] + p[2], 0) << "outline is black";
      int nearest = 1 << 30;
      for (auto [gx, gy] : glyph)
        nearest = std::min(nearest, std::max(std::abs(gx - int(x)), std::abs(gy - int(y))));
      widest = std::max(widest, nearest);
    }
  // widest is the largest of those distances, so it must equal r exactly: no outline pixel lies
  // beyond r, and at least one lies at r.
  EXPECT_EQ(widest, r);
  // Every pixel within r of an opaque glyph pixel is covered (inside the image); glyph pixels
  // keep their own coverage.
  for (auto [gx, gy] : glyph) {
    // Only fully opaque glyph pixels must be ringed by full outline; partly covered edge pixels
    // are skipped.
    if (image.at(gx, gy)[3] != 255) continue;
    for (int dy = -r; dy <= r; ++dy)
      for (int dx = -r; dx <= r; ++dx) {
        int x = gx + dx, y = gy + dy;
        if (x < 0 || y < 0 || x >= int(image.width) || y >= int(image.height)) continue;
        // Neighbours that are themselves text keep their own coverage and are not checked here.
        if (is_glyph(image.at(x, y))) continue;
        EXPECT_EQ(image.at(x, y)[3], 255) << x << "," << y;
      }
  }
}

TEST_F(AssetsTextPainter, OutlineIsOnePixelAtScaleOne) {
  painter->set_scale(1);
  // At scale 1 the outline reaches exactly 1 pixel from the text.
  expect_outline_radius(painter->paint("Hi", 60, 40, 24, kColour), 1);
}

TEST_F(AssetsTextPainter, OutlineIsThreePixelsAtScaleTwoAndAHalf) {
  painter->set_scale(2.5);
  // At scale 2.5 the outline reaches 3 pixels, drawn on a larger canvas so the wider ring still
  // fits.
  expect_outline_radius(painter->paint("Hi", 80, 60, 24, kColour), 3);
}

TEST_F(AssetsTextPainter, OriginShiftFollowsScale) {
  // Same font size, so the same glyphs; only the margin round(3s) moves them sideways.
  painter->set_scale(1);
  // Finds the first text-coloured column. The margin round(3s) is 3 at scale 1 and 6 at scale 2,
  // so the H shifts right by 3.
  auto one = opaque_columns(painter->paint("H", 100, 80, 24, kColour), 0, 80, true);
  painter->set_scale(2);
  auto two = opaque_columns(painter->paint("H", 100, 80, 24, kColour), 0, 80, true);
  ASSERT_GE(one.first, 0);
  EXPECT_EQ(two.first - one.first, 3);
}

TEST_F(AssetsTextPainter, ClockModeRightAlignsEveryLine) {
  // Clock mode right-aligns each line to the wrap width: x + width equals 300 for both lines, so
  // the shorter second line starts further right.
  painter->set_clock_mode(true);
  auto layout = painter->buffer("13/12/2026\n1:0", 24, 300);
  ASSERT_EQ(layout.lines.size(), 2u);
  for (const auto& line : layout.lines) EXPECT_NEAR(line.x + line.width, 300, 0.01);
  EXPECT_GT(layout.lines[1].x, layout.lines[0].x);

  auto image = painter->paint("13/12/2026\n1:0", 300, 70, 24, kColour);
  // Rows 0-29 hold the first line and rows 31-69 the second. Their right edges must agree within 3
  // px and lie past column 280.
  auto top = opaque_columns(image, 0, 30, true);
  auto bottom = opaque_columns(image, 31, 70, true);
  ASSERT_GE(top.first, 0);
  ASSERT_GE(bottom.first, 0);
  EXPECT_NEAR(top.last, bottom.last, 3);
  EXPECT_GT(top.last, 280);
  EXPECT_GT(bottom.first, top.first + 60);

  // Back in normal mode, the same second line is left-aligned and ends before column 100.
  painter->set_clock_mode(false);
  auto left = painter->paint("13/12/2026\n1:0", 300, 70, 24, kColour);
  EXPECT_LT(opaque_columns(left, 31, 70, true).last, 100);
}

TEST_F(AssetsTextPainter, SmallRectShowsOnlyThePartInside) {
  // The small rect must match the top-left 12x14 of the big paint pixel for pixel, alpha included.
  // So painting clips rather than rescaling or re-laying out.
  auto big = painter->paint("W", 200, 60, 30, kColour);
  auto small = painter->paint("W", 12, 14, 30, kColour);
  ASSERT_EQ(small.width, 12u);
  ASSERT_EQ(small.height, 14u);
  size_t shown = 0;
  for (uint32_t y = 0; y < 14; ++y)
    for (uint32_t x = 0; x < 12; ++x) {
      EXPECT_EQ(is_glyph(big.at(x, y)), is_glyph(small.at(x, y))) << x << "," << y;
      if (is_glyph(small.at(x, y))) {
        ++shown;
        EXPECT_EQ(small.at(x, y)[3], big.at(x, y)[3]);
      }
    }
  EXPECT_GT(shown, 0u);
  // Part of the glyph lies outside the small rect.
  EXPECT_GT(opaque_columns(big, 0, 60, true).last, 12);
}

TEST_F(AssetsTextPainter, GlyphImagesAreCachedAcrossPaints) {
  // A fresh painter's cache is empty. A paint fills it, an identical repeat adds nothing, and a
  // new size adds entries, so size is part of the key.
  EXPECT_EQ(painter->cached_glyphs(), 0u);
  painter->paint("Heading 123", 300, 40, 24, kColour);
  size_t cached = painter->cached_glyphs();
  EXPECT_GE(cached, 9u);
  auto again = painter->paint("Heading 123", 300, 40, 24, kColour);
  EXPECT_EQ(painter->cached_glyphs(), cached);
  painter->paint("Heading 123", 300, 40, 30, kColour);
  EXPECT_GT(painter->cached_glyphs(), cached);
  // A paint served from the cache equals the earlier one, even with a paint at another size in
  // between.
  EXPECT_EQ(painter->paint("Heading 123", 300, 40, 24, kColour), again);
}

TEST(AssetsStaticText, PaintsInYellowWithTheOutline) {
  // assets::text paints in fixed yellow (255, 214, 0) with a black outline; every visible pixel
  // must be exactly one of the two. A missing font gives an error instead of an image.
  auto image = assets::text(kPrimary, "ROV 1", 120, 40, 24);
  ASSERT_TRUE(image) << image.error();
  size_t yellow = 0, black = 0;
  for (size_t i = 0; i < image->pixels.size(); i += 4) {
    const uint8_t* p = &image->pixels[i];
    if (p[3] == 0) continue;
    bool y = p[0] == 255 && p[1] == 214 && p[2] == 0;
    bool b = p[0] == 0 && p[1] == 0 && p[2] == 0;
    EXPECT_TRUE(y || b);
    yellow += y;
    black += b;
  }
  EXPECT_GT(yellow, 50u);
  EXPECT_GT(black, 50u);
  EXPECT_FALSE(assets::text("/nonexistent.ttf", "x", 10, 10, 10));
}

}  // namespace
