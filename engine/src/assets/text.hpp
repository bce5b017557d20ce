// Text painting: shaping with font fallback (HarfBuzz), line layout and glyph rasterising
// (FreeType) into outlined RGBA images for the overlay and the static text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/image.hpp"

namespace assets {

using Rgb = std::array<uint8_t, 3>;

// One shaped glyph of a laid-out line. Positions are in pixels from the line's start.
struct LayoutGlyph {
  uint16_t font = 0;   // index into the painter's fonts: 0 primary, then the fallbacks
  uint32_t glyph = 0;  // glyph id within that font
  float x = 0;         // pen position of the glyph's origin
  float x_offset = 0;  // shaping offsets, y grows downwards
  float y_offset = 0;
  float advance = 0;
  uint32_t start = 0;  // byte range of the text the glyph stands for, within its text line
  uint32_t end = 0;
};

// One visual line: a text line (between explicit line breaks) may wrap into several.
struct LayoutLine {
  size_t text_start = 0;  // byte offset of the text line within the whole text
  size_t text_size = 0;   // its length in bytes
  std::vector<LayoutGlyph> glyphs;
  float width = 0;     // sum of the glyphs' advances
  float x = 0;         // horizontal offset from alignment
  float baseline = 0;  // from the top of the layout
};

struct Layout {
  float font_size = 0;
  float line_height = 0;
  float width = 0;  // the wrap width
  std::vector<LayoutLine> lines;
};

struct Measurement {
  std::vector<std::string> lines;
  float width = 0;
};

class TextPainter {
 public:
  // Loads the primary font file (its first face gives family and weight) and then every
  // fallback font file in order.
  static std::expected<TextPainter, std::string> with_fallback(
      const std::filesystem::path& primary, const std::vector<std::filesystem::path>& fallbacks);

  TextPainter(TextPainter&&) noexcept;
  TextPainter& operator=(TextPainter&&) noexcept;
  ~TextPainter();

  // Shapes and lays out `text` at font size `font_size` (pixels) wrapping at `width` pixels.
  Layout buffer(std::string_view text, float font_size, float width);
  // The visual lines as the text their glyphs cover, and the widest line's width.
  Measurement measure(std::string_view text, float font_size, float width);
  // `text` painted with a black outline into a width × height image; never fails.
  Image paint(std::string_view text, uint32_t width, uint32_t height, float font_size, Rgb colour);

  // Output height / 1080: sizes margins, line spacing and outlines.
  void set_scale(float scale) { scale_ = scale; }
  float scale() const { return scale_; }
  // Right-aligns every line within the wrap width.
  void set_clock_mode(bool on) { clock_mode_ = on; }
  bool clock_mode() const { return clock_mode_; }

  const std::string& family() const;
  uint16_t weight() const;
  size_t font_count() const;
  size_t cached_glyphs() const;
  // Forgets every cached glyph image (the next paint rasterises again).
  void clear_cache();

 private:
  struct Fonts;
  explicit TextPainter(std::unique_ptr<Fonts> fonts);

  std::unique_ptr<Fonts> fonts_;
  float scale_ = 1;
  bool clock_mode_ = false;
};

// The scene's static text: primary font only, scale 1, painted in (255, 214, 0).
std::expected<Image, std::string> text(const std::filesystem::path& font_path,
                                       std::string_view text, uint32_t width, uint32_t height,
                                       float font_size);

// Rounds half away from zero and saturates to the i32 range (NaN gives 0).
int32_t round_i32(double value);

}  // namespace assets
