// Text layout on HarfBuzz with per-character font fallback, rasterising on FreeType, and the
// outlined painting of laid-out text.
#include "assets/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "assets/file.hpp"
#include "unicode/utf8.hpp"

namespace assets {

int32_t round_i32(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);  // half away from zero
  if (r <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (r >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

namespace {

// The cache is dropped as a whole beyond this many glyph images, which bounds its memory when
// many sizes or scripts pass through one painter.
constexpr size_t kGlyphCacheLimit = 16384;
// Larger font sizes (pixels) are not laid out; 26.6 sizes stay far from overflowing.
constexpr float kMaxFontSize = 16384;

// One face of a font file, opened both for shaping and for rasterising.
struct Font {
  // FreeType memory faces and the read-only HarfBuzz blob both point into this buffer. It is
  // shared by every face taken from one file, and it must outlive `face` and `hb`.
  std::shared_ptr<const std::vector<uint8_t>> bytes;  // FreeType and HarfBuzz read from here
  FT_Face face = nullptr;
  hb_font_t* hb = nullptr;
  bool scalable = true;
  // Lets set_size skip FT_Set_Char_Size when the size is unchanged. 0 means it has not been set
  // yet.
  FT_F26Dot6 size = 0;  // size last set on `face` (26.6 pixels)
  // Stays -1 for scalable faces. strike_ppem is the strike's y_ppem converted from 26.6 to whole
  // pixels.
  int strike = -1;      // for bitmap-only faces: the strike used, and its pixel size
  float strike_ppem = 0;

  Font() = default;
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  // Delegates to the swapping assignment. Because this object starts with null handles, `other` is
  // left holding nulls and its destructor frees nothing.
  Font(Font&& other) noexcept { *this = std::move(other); }
  // Handles are swapped rather than copied, so the old `face` and `hb` of the assigned-to object
  // are released when `other` is destroyed.
  Font& operator=(Font&& other) noexcept {
    std::swap(bytes, other.bytes);
    std::swap(face, other.face);
    std::swap(hb, other.hb);
    scalable = other.scalable;
    size = other.size;
    strike = other.strike;
    strike_ppem = other.strike_ppem;
    return *this;
  }
  ~Font() {
    if (hb) hb_font_destroy(hb);
    if (face) FT_Done_Face(face);
  }
};

// Empty marks a glyph with nothing to draw: a failed load or render, a zero-sized bitmap, or an
// unsupported pixel mode.
enum class GlyphKind : uint8_t { Empty, Mask, Colour };

// A rasterised glyph: `left`/`top` place the bitmap relative to the pen position (top grows up).
struct GlyphImage {
  GlyphKind kind = GlyphKind::Empty;
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;  // Mask: one coverage byte a pixel; Colour: RGBA, not premultiplied
};

// Sizes are keyed in 26.6 units, so two font sizes that round to the same 1/64 pixel share cache
// entries.
struct GlyphKey {
  uint16_t font;
  uint32_t glyph;
  int32_t size;  // 26.6 pixels
  bool operator==(const GlyphKey&) const = default;
};
struct GlyphKeyHash {
  size_t operator()(const GlyphKey& k) const {
    // The fields are XOR-packed into one 64-bit value and may overlap. A collision only costs a
    // bucket clash, because operator== compares every field.
    uint64_t v = (uint64_t{k.font} << 48) ^ (uint64_t{k.glyph} << 20) ^ uint32_t(k.size);
    return std::hash<uint64_t>{}(v * 0x9e3779b97f4a7c15ull);
  }
};

// Rounds to nearest and clamps at 255 for channels larger than alpha. For example, channel 64 with
// alpha 128 gives (16320 + 64) / 128 = 128.
uint8_t unpremultiply(uint32_t channel, uint32_t alpha) {
  return alpha == 0
             ? 0
             : static_cast<uint8_t>(std::min<uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
}

// Box-filter resampling of a premultiplied BGRA bitmap by `factor`, to unpremultiplied RGBA.
GlyphImage scale_colour(const FT_Bitmap& bitmap, float factor) {
  GlyphImage out;
  out.kind = GlyphKind::Colour;
  // Output dimensions are at least 1 pixel. For example, a 136-pixel-wide bitmap at factor 0.25
  // becomes 34 pixels wide.
  out.width = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(bitmap.width * factor)));
  out.height = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(bitmap.rows * factor)));
  out.data.assign(size_t{out.width} * out.height * 4, 0);
  // fx and fy are the number of source pixels that each output pixel covers.
  const float fx = static_cast<float>(bitmap.width) / out.width;
  const float fy = static_cast<float>(bitmap.rows) / out.height;
  for (uint32_t y = 0; y < out.height; ++y) {
    // [y0, y1) is the output row's span in source rows. With fy = 2.5 and y = 1, the span is [2.5,
    // 5), so source rows 2, 3 and 4 are read with weights 0.5, 1 and 1.
    float y0 = y * fy, y1 = (y + 1) * fy;
    for (uint32_t x = 0; x < out.width; ++x) {
      float x0 = x * fx, x1 = (x + 1) * fx;
      float sum[4] = {0, 0, 0, 0}, area = 0;
      // Only source rows that overlap the span are visited, and the loop stops at the bitmap's
      // last row.
      for (int sy = static_cast<int>(y0);
           sy < static_cast<int>(std::ceil(y1)) && sy < int(bitmap.rows); ++sy) {
        float wy = std::min<float>(y1, sy + 1) - std::max<float>(y0, sy);
        const uint8_t* row = bitmap.buffer + static_cast<ptrdiff_t>(sy) * bitmap.pitch;
        for (int sx = static_cast<int>(x0);
             sx < static_cast<int>(std::ceil(x1)) && sx < int(bitmap.width); ++sx) {
          float w = wy * (std::min<float>(x1, sx + 1) - std::max<float>(x0, sx));
          const uint8_t* p = row + sx * 4;
          // FreeType BGRA stores blue first, so sum[0] is blue and sum[3] is alpha.
          for (int c = 0; c < 4; ++c) sum[c] += w * p[c];
          area += w;
        }
      }
      // Leaves the pixel fully transparent when no source pixel overlapped it.
      if (area <= 0) continue;
      // Averaging happens on premultiplied values, and unpremultiplying comes after. This keeps
      // transparent source pixels from darkening the edges.
      uint32_t b = std::lround(sum[0] / area), g = std::lround(sum[1] / area);
      uint32_t r = std::lround(sum[2] / area), a = std::lround(sum[3] / area);
      uint8_t* d = out.data.data() + (size_t{y} * out.width + x) * 4;
      d[0] = unpremultiply(r, a);
      d[1] = unpremultiply(g, a);
      d[2] = unpremultiply(b, a);
      d[3] = static_cast<uint8_t>(std::min<uint32_t>(a, 255));
    }
  }
  return out;
}

// Box-filter resampling of a coverage mask by `factor` (bitmap strikes drawn at another size).
GlyphImage scale_mask(const GlyphImage& mask, float factor) {
  GlyphImage out;
  out.kind = GlyphKind::Mask;
  // Same sizing and box weights as scale_colour, applied to one coverage byte per pixel.
  out.width = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(mask.width * factor)));
  out.height = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(mask.height * factor)));
  out.data.assign(size_t{out.width} * out.height, 0);
  const float fx = static_cast<float>(mask.width) / out.width;
  const float fy = static_cast<float>(mask.height) / out.height;
  for (uint32_t y = 0; y < out.height; ++y) {
    float y0 = y * fy, y1 = (y + 1) * fy;
    for (uint32_t x = 0; x < out.width; ++x) {
      float x0 = x * fx, x1 = (x + 1) * fx, sum = 0, area = 0;
      // The source row index is unsigned and compared against the float ceiling of the span's end,
      // clamped to the mask height.
      for (uint32_t sy = static_cast<uint32_t>(y0); sy < std::ceil(y1) && sy < mask.height; ++sy) {
        float wy = std::min<float>(y1, sy + 1) - std::max<float>(y0, sy);
        for (uint32_t sx = static_cast<uint32_t>(x0); sx < std::ceil(x1) && sx < mask.width; ++sx) {
          float w = wy * (std::min<float>(x1, sx + 1) - std::max<float>(x0, sx));
          sum += w * mask.data[size_t{sy} * mask.width + sx];
          area += w;
        }
      }
      if (area > 0)
        out.data[size_t{y} * out.width + x] = static_cast<uint8_t>(std::lround(sum / area));
    }
  }
  return out;
}

// Characters that belong to the cluster before them and are drawn with its font.
bool extends_cluster(hb_codepoint_t cp) {
  // Zero-width joiner, variation selectors, tag characters, emoji skin-tone modifiers, and the
  // supplementary variation selectors are matched by range before the category lookup.
  if (cp == 0x200d || (cp >= 0xfe00 && cp <= 0xfe0f) || (cp >= 0xe0020 && cp <= 0xe007f) ||
      (cp >= 0x1f3fb && cp <= 0x1f3ff) || (cp >= 0xe0100 && cp <= 0xe01ef))
    return true;
  // Any combining mark (non-spacing, enclosing or spacing) also joins the previous run.
  auto category = hb_unicode_general_category(hb_unicode_funcs_get_default(), cp);
  return category == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
         category == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK ||
         category == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK;
}

// Decodes one UTF-8 character at `i` and moves past it; ill-formed bytes read as U+FFFD.
hb_codepoint_t next_codepoint(std::string_view s, size_t& i) {
  // The index advances by the decoded length, so it always lands on the next character's first
  // byte.
  const unicode::Decoded next = unicode::decode(s, i);
  i += next.length;
  return next.code_point;
}

}  // namespace

// Owns the FreeType library, every loaded face and the glyph cache. The `font` index in GlyphKey
// and LayoutGlyph refers to a position in `fonts`.
struct TextPainter::Fonts {
  FT_Library library = nullptr;
  // Position 0 is the primary file's first face; the fallback files' faces follow in load order.
  std::vector<Font> fonts;
  std::string family;
  uint16_t weight = 400;
  std::unordered_map<GlyphKey, GlyphImage, GlyphKeyHash> cache;
  // A single HarfBuzz buffer, cleared and refilled for each run in buffer().
  hb_buffer_t* buffer = nullptr;
  hb_language_t language = hb_language_from_string("en-US", -1);

  Fonts() = default;
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;
  // Releases the buffer first, then the faces, then the library. FT_Done_Face must run before
  // FT_Done_FreeType.
  ~Fonts() {
    if (buffer) hb_buffer_destroy(buffer);
    fonts.clear();  // faces before the library
    if (library) FT_Done_FreeType(library);
  }

  // Opens every face of a font file (only the first for the primary file), appending them.
  std::expected<void, std::string> load(const std::filesystem::path& path, bool first_only) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    // The file bytes are moved into shared ownership so that every face opened below can keep them
    // alive.
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
    // One blob serves every face index. The local reference is dropped at the end of the function,
    // while each hb_font keeps its face.
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(shared->data()),
                                     static_cast<unsigned>(shared->size()), HB_MEMORY_MODE_READONLY,
                                     nullptr, nullptr);
    // Starts at 1 so face 0 is always tried. The real count comes from face 0 once it opens.
    long faces = 1;
    bool any = false;
    for (long index = 0; index < faces; ++index) {
      Font font;
      font.bytes = shared;
      if (FT_New_Memory_Face(library, shared->data(), static_cast<FT_Long>(shared->size()), index,
                             &font.face) != 0) {
        font.face = nullptr;
        // Failing to open face 0 ends the loop, and the function then reports no usable face. A
        // later face that fails is only skipped.
        if (index == 0) break;
        continue;
      }
      faces = first_only ? 1 : font.face->num_faces;
      hb_face_t* face = hb_face_create(blob, static_cast<unsigned>(index));
      // Faces without OpenType tables (PCF, BDF, ...) cannot be shaped.
      bool shapeable = hb_face_get_glyph_count(face) > 0;
      font.hb = hb_font_create(face);
      hb_face_destroy(face);
      // Skipped fonts are destroyed at the end of the iteration, and their destructor frees both
      // `face` and `hb`.
      if (!shapeable) continue;
      // Glyph lookup and metrics for shaping come from HarfBuzz's own OpenType functions rather
      // than from FreeType.
      hb_ot_font_set_funcs(font.hb);
      font.scalable = FT_IS_SCALABLE(font.face);
      if (!font.scalable) {
        if (font.face->num_fixed_sizes <= 0) continue;
        // The largest strike is scaled down to the requested size.
        int best = 0;
        for (int s = 1; s < font.face->num_fixed_sizes; ++s)
          if (font.face->available_sizes[s].y_ppem > font.face->available_sizes[best].y_ppem)
            best = s;
        font.strike = best;
        // available_sizes y_ppem is in 26.6 units, so for example 2048 gives a 32-pixel strike.
        font.strike_ppem = font.face->available_sizes[best].y_ppem / 64.0f;
        // A strike that cannot be selected leaves the face unusable, and it is dropped.
        if (font.strike_ppem <= 0 || FT_Select_Size(font.face, best) != 0) continue;
      }
      fonts.push_back(std::move(font));
      any = true;
    }
    hb_blob_destroy(blob);
    // Errors when no face was kept, whether because face 0 failed to open or every face was
    // skipped.
    if (!any) return std::unexpected("font file contained no usable face");
    return {};
  }

  // The HarfBuzz scale is the size in 26.6 units, so shaped advances and offsets come out in 1/64
  // pixels; buffer() divides them by 64. For example, 18.5 px gives 1184. At 72 dpi, FreeType
  // points equal pixels. Bitmap-only faces keep their selected strike.
  void set_size(Font& font, float font_size) {
    int32_t size = static_cast<int32_t>(std::lround(font_size * 64));
    hb_font_set_scale(font.hb, size, size);
    if (font.scalable && font.size != size) {
      FT_Set_Char_Size(font.face, 0, size, 72, 72);
      font.size = size;
    }
  }

  const GlyphImage& glyph(uint16_t index, uint32_t id, float font_size) {
    // Rounds the size exactly as set_size does, so the key matches the scale used for rasterising.
    GlyphKey key{index, id, static_cast<int32_t>(std::lround(font_size * 64))};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    // When the cache is full, it is cleared entirely before inserting. A reference returned
    // earlier must not be used after another glyph() call.
    if (cache.size() >= kGlyphCacheLimit) cache.clear();
    return cache.emplace(key, rasterise(fonts[index], id, font_size)).first->second;
  }

  GlyphImage rasterise(Font& font, uint32_t id, float font_size) {
    GlyphImage out;
    set_size(font, font_size);
    // FT_LOAD_COLOR lets colour bitmaps load as BGRA. Light hinting is requested only for outline
    // faces.
    FT_Int32 flags = FT_LOAD_COLOR | (font.scalable ? FT_LOAD_TARGET_LIGHT : 0);
    if (FT_Load_Glyph(font.face, id, flags) != 0) return out;
    FT_GlyphSlot slot = font.face->glyph;
    // Strike and colour glyphs already arrive as bitmaps. Outlines are rendered to 8-bit grey
    // coverage.
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
      return out;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.width == 0 || bitmap.rows == 0) return out;
    switch (bitmap.pixel_mode) {
      case FT_PIXEL_MODE_GRAY:
      case FT_PIXEL_MODE_MONO: {
        out.kind = GlyphKind::Mask;
        out.width = bitmap.width;
        out.height = bitmap.rows;
        out.data.resize(size_t{out.width} * out.height);
        // Mono rows pack 8 pixels per byte, most significant bit first. For example, x = 10 reads
        // byte 1, bit 5, and expands it to 0 or 255.
        bool mono = bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
        for (uint32_t y = 0; y < out.height; ++y) {
          const uint8_t* row = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
          for (uint32_t x = 0; x < out.width; ++x)
            out.data[size_t{y} * out.width + x] =
                mono ? ((row[x >> 3] >> (7 - (x & 7))) & 1) * 255 : row[x];
        }
        // Strike masks are resampled from the strike size to the requested size. For example, a
        // 32-pixel strike drawn at 16 pixels uses factor 0.5, and the bearings are scaled to
        // match.
        if (!font.scalable) {
          float factor = font_size / font.strike_ppem;
          out = scale_mask(out, factor);
          out.left = static_cast<int32_t>(std::lround(slot->bitmap_left * factor));
          out.top = static_cast<int32_t>(std::lround(slot->bitmap_top * factor));
          return out;
        }
        break;
      }
      case FT_PIXEL_MODE_BGRA: {
        // Colour glyphs from scalable faces are only converted from premultiplied BGRA, at factor
        // 1.
        float factor = font.scalable ? 1.0f : font_size / font.strike_ppem;
        out = scale_colour(bitmap, factor);
        out.left = static_cast<int32_t>(std::lround(slot->bitmap_left * factor));
        out.top = static_cast<int32_t>(std::lround(slot->bitmap_top * factor));
        return out;
      }
      default:  // sub-pixel (LCD) and other masks are not drawn
        return out;
    }
    // Reached only for grey or mono masks from scalable faces, which keep FreeType's bearings
    // unchanged.
    out.left = slot->bitmap_left;
    out.top = slot->bitmap_top;
    return out;
  }
};

// Private; instances come only from with_fallback.
TextPainter::TextPainter(std::unique_ptr<Fonts> fonts) : fonts_(std::move(fonts)) {}
TextPainter::TextPainter(TextPainter&&) noexcept = default;
TextPainter& TextPainter::operator=(TextPainter&&) noexcept = default;
TextPainter::~TextPainter() = default;

const std::string& TextPainter::family() const {
  return fonts_->family;
}
uint16_t TextPainter::weight() const {
  return fonts_->weight;
}
size_t TextPainter::font_count() const {
  return fonts_->fonts.size();
}
size_t TextPainter::cached_glyphs() const {
  return fonts_->cache.size();
}
// Only empties the cache; loaded faces and their last set sizes remain.
void TextPainter::clear_cache() {
  fonts_->cache.clear();
}

std::expected<TextPainter, std::string> TextPainter::with_fallback(
    const std::filesystem::path& primary, const std::vector<std::filesystem::path>& fallbacks) {
  auto fonts = std::make_unique<Fonts>();
  // Construction stops at the first failure, and the unique_ptr frees whatever was already set up.
  if (FT_Init_FreeType(&fonts->library) != 0) return std::unexpected("FreeType failed to start");
  fonts->buffer = hb_buffer_create();
  // The primary file loads only its first face. Load succeeds only after pushing a face, so
  // front() below is that face.
  if (auto loaded = fonts->load(primary, true); !loaded) return std::unexpected(loaded.error());
  FT_Face first = fonts->fonts.front().face;
  if (first->family_name == nullptr || *first->family_name == 0)
    return std::unexpected("font family is missing");
  fonts->family = first->family_name;
  // Takes the weight from the OS/2 table when the table is present, its version is not 0xffff, and
  // the weight is non-zero. Otherwise the bold style flag chooses between 700 and the default 400.
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(first, FT_SFNT_OS2));
      os2 && os2->version != 0xffff && os2->usWeightClass != 0)
    fonts->weight = os2->usWeightClass;
  else if (first->style_flags & FT_STYLE_FLAG_BOLD)
    fonts->weight = 700;
  // A fallback file that fails to load fails the whole painter, not only that fallback.
  for (const auto& path : fallbacks)
    if (auto loaded = fonts->load(path, false); !loaded) return std::unexpected(loaded.error());
  return TextPainter(std::move(fonts));
}

namespace {

// A run of one text line drawn with one font.
struct Run {
  uint16_t font;
  size_t start, end;  // bytes within the text line
};

}  // namespace

// Produces at least one visual line for every text line, so empty text gives a single empty line.
Layout TextPainter::buffer(std::string_view text, float font_size, float width) {
  Fonts& f = *fonts_;
  Layout layout;
  layout.font_size = font_size;
  // Lines are spaced 4 scaled pixels beyond the font size. For example, size 20 at scale 1 gives
  // 24.
  layout.line_height = font_size + 4 * scale_;
  layout.width = width;
  // Sizes that no font can be set to lay out nothing rather than reach FreeType.
  if (!(font_size > 0 && font_size <= kMaxFontSize)) {
    // One empty line spans the whole text. The negated test also catches NaN.
    layout.lines.push_back(LayoutLine{0, text.size(), {}, 0, 0, 0});
    return layout;
  }
  // Every face is sized once up front, so shaping and the extents below use this size.
  for (auto& font : f.fonts) f.set_size(font, font_size);

  hb_font_extents_t extents{};
  // Ascent and descent come from the primary font only, and every line uses them.
  hb_font_get_h_extents(f.fonts.front().hb, &extents);
  const float ascent = extents.ascender / 64.0f, descent = -extents.descender / 64.0f;
  // Centres the ascent-to-descent box within the line height. For example, line height 24 with
  // ascent 18 and descent 5 places the baseline at 0.5 + 18 = 18.5.
  const float baseline_in_line = (layout.line_height - (ascent + descent)) / 2 + ascent;

  size_t line_start = 0;
  // The `<=` lets text that ends with a line break produce a trailing empty line; "a\n" lays out
  // as "a" and "".
  while (line_start <= text.size()) {
    // Explicit breaks: "\n", "\r\n" and "\r".
    size_t line_end = text.find_first_of("\r\n", line_start);
    size_t next = std::string_view::npos;
    if (line_end == std::string_view::npos) {
      line_end = text.size();
    } else {
      // "\r\n" counts as one break. A lone "\r" or "\n" counts as one byte.
      next = line_end +
             ((text[line_end] == '\r' && line_end + 1 < text.size() && text[line_end + 1] == '\n')
                  ? 2
                  : 1);
    }
    std::string_view line = text.substr(line_start, line_end - line_start);

    // Itemise by the first font that has each character.
    std::vector<Run> runs;
    for (size_t i = 0; i < line.size();) {
      size_t at = i;
      hb_codepoint_t cp = next_codepoint(line, i);
      uint16_t chosen = 0;
      // Combining characters stay in the previous run even if its font lacks them. At the start of
      // a line there is no run to join, so they are itemised normally.
      if (!runs.empty() && extends_cluster(cp)) {
        chosen = runs.back().font;
      } else {
        // Uses the first font with a nominal glyph for the character. If no font has one, font 0
        // is used.
        for (uint16_t k = 0; k < f.fonts.size(); ++k) {
          hb_codepoint_t gid;
          if (hb_font_get_nominal_glyph(f.fonts[k].hb, cp, &gid)) {
            chosen = k;
            break;
          }
        }
      }
      // Adjacent characters that chose the same font extend one run, whose byte offsets are
      // relative to the text line.
      if (!runs.empty() && runs.back().font == chosen)
        runs.back().end = i;
      else
        runs.push_back({chosen, at, i});
    }

    // Shape every run; glyphs come out in text order (left to right).
    std::vector<LayoutGlyph> glyphs;
    for (const Run& run : runs) {
      hb_buffer_t* buf = f.buffer;
      hb_buffer_clear_contents(buf);
      // The whole line is passed as context, with only the run's bytes as the item. Shaping sees
      // the neighbouring text, and cluster values are byte offsets within the line.
      hb_buffer_add_utf8(buf, line.data(), static_cast<int>(line.size()),
                         static_cast<unsigned>(run.start), static_cast<int>(run.end - run.start));
      hb_buffer_guess_segment_properties(buf);
      // Guessed script and language settings are kept, but the direction is always forced to left
      // to right.
      hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
      hb_buffer_set_language(buf, f.language);
      hb_shape(f.fonts[run.font].hb, buf, nullptr, 0);
      unsigned count = 0;
      hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
      hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
      size_t first = glyphs.size();
      for (unsigned g = 0; g < count; ++g) {
        LayoutGlyph glyph;
        glyph.font = run.font;
        glyph.glyph = info[g].codepoint;
        // Divides by 64 because the font scale was set in 26.6 units.
        glyph.advance = pos[g].x_advance / 64.0f;
        glyph.x_offset = pos[g].x_offset / 64.0f;
        // Negated because HarfBuzz offsets grow upwards while layout y grows downwards.
        glyph.y_offset = -pos[g].y_offset / 64.0f;
        glyph.start = info[g].cluster;
        glyphs.push_back(glyph);
      }
      // A glyph's text ends where the next cluster starts (or at the run's end).
      uint32_t end = static_cast<uint32_t>(run.end);
      // Walks backwards so each glyph ends where the next different cluster starts. For example,
      // clusters 0, 0, 3 in a run ending at 5 get ends 3, 3, 5.
      for (size_t g = glyphs.size(); g-- > first;) {
        glyphs[g].end = end;
        if (g > first && glyphs[g - 1].start != glyphs[g].start) end = glyphs[g].start;
      }
    }

    // Wrap between clusters: a line breaks before the first cluster that does not fit.
    LayoutLine current;
    current.text_start = line_start;
    current.text_size = line.size();
    // Places the finished line's baseline from the number of lines already emitted. It then starts
    // a fresh line on the same text line.
    auto finish = [&](LayoutLine& done) {
      done.baseline = layout.lines.size() * layout.line_height + baseline_in_line;
      // Clock mode right-aligns the line; a line wider than the wrap width stays at x = 0.
      if (clock_mode_) done.x = std::max(0.0f, width - done.width);
      layout.lines.push_back(std::move(done));
      done = LayoutLine{};
      done.text_start = line_start;
      done.text_size = line.size();
    };
    // Glyphs with the same cluster start are measured and placed together, so a cluster is never
    // split across lines.
    for (size_t g = 0; g < glyphs.size();) {
      size_t cluster_end = g + 1;
      float advance = glyphs[g].advance;
      while (cluster_end < glyphs.size() && glyphs[cluster_end].start == glyphs[g].start)
        advance += glyphs[cluster_end++].advance;
      // Breaks only when the line already has glyphs, so a cluster wider than `width` still gets a
      // line of its own.
      if (!current.glyphs.empty() && current.width + advance > width) finish(current);
      for (; g < cluster_end; ++g) {
        // x is measured from the start of the visual line, not the text line.
        glyphs[g].x = current.width;
        current.width += glyphs[g].advance;
        current.glyphs.push_back(glyphs[g]);
      }
    }
    // Always runs, so an empty text line still yields one empty visual line.
    finish(current);

    if (next == std::string_view::npos) break;
    line_start = next;
  }
  return layout;
}

Measurement TextPainter::measure(std::string_view text, float font_size, float width) {
  Layout layout = buffer(text, font_size, width);
  Measurement result;
  for (const LayoutLine& line : layout.lines) {
    result.width = std::max(result.width, line.width);
    if (line.glyphs.empty()) {
      result.lines.emplace_back();
      continue;
    }
    // Takes the smallest start and largest end over the line's glyphs as the byte range it covers.
    uint32_t start = std::numeric_limits<uint32_t>::max(), end = 0;
    for (const LayoutGlyph& glyph : line.glyphs) {
      start = std::min(start, glyph.start);
      end = std::max(end, glyph.end);
    }
    // Glyph offsets are relative to the text line, so text_start is added to index into the whole
    // text.
    result.lines.emplace_back(text.substr(line.text_start + start, end - start));
  }
  if (result.lines.empty()) result.lines.emplace_back();
  return result;
}

Image TextPainter::paint(std::string_view text, uint32_t width, uint32_t height, float font_size,
                         Rgb colour) {
  Image glyphs = Image::transparent(width, height);
  if (width == 0 || height == 0) return glyphs;
  // Wraps 6 scaled pixels narrower than the image, leaving a margin on each side for the shift and
  // the outline. The wrap width is at least 1.
  Layout layout = buffer(text, font_size, std::max(1.0f, width - 6 * scale_));
  // The shift rounds half away from zero. For example, at scale 1.5 the shift is 5 pixels across
  // and 3 down.
  const int32_t shift_x = round_i32(3 * scale_), shift_y = round_i32(2 * scale_);
  const int64_t w = width, h = height;

  // Glyph pass. Where glyph boxes overlap, the more opaque pixel stays, so neighbouring
  // glyphs never erase each other's edges.
  for (const LayoutLine& line : layout.lines) {
    for (const LayoutGlyph& g : line.glyphs) {
      // The reference is used before the next glyph() call, so a cache clear cannot invalidate it
      // while it is in use.
      const GlyphImage& image = fonts_->glyph(g.font, g.glyph, font_size);
      if (image.kind == GlyphKind::Empty) continue;
      // Rounds the pen position and adds the bitmap's left bearing.
      int64_t ox = std::lround(line.x + g.x + g.x_offset) + shift_x + image.left;
      // Subtracts `top` because bitmap tops grow upwards from the baseline.
      int64_t oy = std::lround(line.baseline + g.y_offset) + shift_y - image.top;
      // Clips the bitmap to the image. A glyph that lies entirely outside gives an empty range and
      // draws nothing.
      int64_t x0 = std::max<int64_t>(0, -ox), y0 = std::max<int64_t>(0, -oy);
      int64_t x1 = std::min<int64_t>(image.width, w - ox),
              y1 = std::min<int64_t>(image.height, h - oy);
      for (int64_t y = y0; y < y1; ++y) {
        for (int64_t x = x0; x < x1; ++x) {
          uint8_t* dst = glyphs.at(static_cast<uint32_t>(ox + x), static_cast<uint32_t>(oy + y));
          size_t i = static_cast<size_t>(y * image.width + x);
          if (image.kind == GlyphKind::Mask) {
            uint8_t coverage = image.data[i];
            if (coverage == 0 || coverage <= dst[3]) continue;
            dst[0] = colour[0];
            dst[1] = colour[1];
            dst[2] = colour[2];
            dst[3] = coverage;
          } else {
            const uint8_t* src = image.data.data() + i * 4;
            if (src[3] == 0 || src[3] <= dst[3]) continue;
            std::copy(src, src + 4, dst);
          }
        }
      }
    }
  }

  // Outline pass: the alpha dilated over a square of radius r (Chebyshev distance), separably.
  const int64_t r = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(scale_)));
  // Holds the alpha after the horizontal max pass. The vertical pass over it completes the square
  // dilation.
  std::vector<uint8_t> rows(static_cast<size_t>(w * h), 0);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* src = glyphs.at(0, static_cast<uint32_t>(y));
    uint8_t* dst = rows.data() + y * w;
    for (int64_t x = 0; x < w; ++x) {
      uint8_t a = src[x * 4 + 3];
      if (a == 0) continue;
      for (int64_t k = std::max<int64_t>(0, x - r); k <= std::min(w - 1, x + r); ++k)
        dst[k] = std::max(dst[k], a);
    }
  }
  // Only alpha is written here, so the outline keeps the transparent image's colour channels.
  Image out = Image::transparent(width, height);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* src = rows.data() + y * w;
    for (int64_t x = 0; x < w; ++x) {
      uint8_t a = src[x];
      if (a == 0) continue;
      for (int64_t k = std::max<int64_t>(0, y - r); k <= std::min(h - 1, y + r); ++k) {
        uint8_t* d = out.at(static_cast<uint32_t>(x), static_cast<uint32_t>(k)) + 3;
        *d = std::max(*d, a);
      }
    }
  }
  // Glyph pixels over the outline, all four channels.
  for (size_t i = 0; i < glyphs.pixels.size(); i += 4)
    if (glyphs.pixels[i + 3] > 0) std::copy_n(&glyphs.pixels[i], 4, &out.pixels[i]);
  // Outline pixels keep the dilated alpha, and every non-transparent glyph pixel replaces the
  // outline wholesale.
  return out;
}

// Builds a new painter with no fallbacks on every call, at the default scale with clock mode off.
std::expected<Image, std::string> text(const std::filesystem::path& font_path,
                                       std::string_view text, uint32_t width, uint32_t height,
                                       float font_size) {
  auto painter = TextPainter::with_fallback(font_path, {});
  if (!painter) return std::unexpected(painter.error());
  return painter->paint(text, width, height, font_size, Rgb{255, 214, 0});
}

}  // namespace assets
