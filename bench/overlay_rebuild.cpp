// Rebuild cost of a typical 1080p overlay frame (12 text fields, two free texts, clock, heading
// bar, logo) with a cold and with a warm glyph cache, against a baseline that only rasterises
// the same glyphs with FreeType and copies them into images of the same sizes.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/overlay.hpp"

namespace {

using overlay::Json;

// The overlay takes the first font as its text face and the second as its only fallback. The
// FreeType baseline loads only the first, so emoji fallback is a cost the baseline never pays.
const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

// Measures CPU time of the calling thread only, so time spent waiting and work done by other
// threads are not counted, unlike wall-clock timing.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Runs body runs times and returns the middle sorted sample. runs must be at least 1; with an even
// count it takes the upper middle, so 40 samples give index 20.
template <typename F>
double median_ms(int runs, F&& body) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    double start = thread_cpu_ms();
    body();
    samples.push_back(thread_cpu_ms() - start);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Encodes a 400 × 200 RGBA PNG in which every byte is 180, writes it to the temp directory under a
// fixed name that each run overwrites, and returns its path for logo_load.
std::string write_logo() {
  auto path = std::filesystem::temp_directory_path() / "overlay_rebuild_logo.png";
  std::vector<uint8_t> pixels(400 * 200 * 4, 180);
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  FILE* file = std::fopen(path.c_str(), "wb");
  spng_set_png_file(ctx, file);
  spng_ihdr ihdr{};
  ihdr.width = 400;
  ihdr.height = 200;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  spng_ctx_free(ctx);
  std::fclose(file);
  return path.string();
}

struct Workload {
  Json config, data, layout;
  // Each entry pairs the text a frame paints with its pixel rectangle. The FreeType baseline
  // paints exactly these, so both sides of the comparison draw the same strings at the same sizes.
  std::vector<std::pair<std::string, overlay::Rect>> texts;  // what the frame paints, and where
};

// Builds the config and data, asks the overlay to measure them (exiting on failure), and places
// each measured item in frame fractions before deriving the baseline's texts from that layout.
Workload typical(overlay::Overlay& o) {
  Workload w;
  std::vector<std::string> fields = {"depth",   "altitude", "Heading",   "pitch",
                                     "roll",    "speed",    "temp",      "voltage",
                                     "current", "latitude", "longitude", "activeCheckpoint"};
  w.config = {{"overlayEnabled", true},
              {"fields", fields},
              {"overlayOneText", "Survey line 4 — north transect"},
              {"overlayTwoText", "Operator: J. Smith"},
              {"overlayHeadingBar", true},
              {"overlayModel", false},
              {"logoPath", "brand"},
              {"logoScale", 10},
              {"overlayColor", "#ffd600"},
              {"overlayFontSize", 24}};
  w.data = {{"depth", 152.37},
            {"altitude", 3.2},
            {"Heading", "HDG 347.5"},
            {"pitch", -2.4},
            {"roll", 1.1},
            {"speed", 0.65},
            {"temp", "11.8 °C"},
            {"voltage", 48.2},
            {"current", 12.75},
            {"latitude", 58.123456},
            {"longitude", -5.654321},
            {"activeCheckpoint", "CP-17 reached"}};
  auto measured = o.measure({{"config", w.config}, {"data", w.data}});
  if (!measured) {
    std::fprintf(stderr, "measure: %s\n", measured.error().c_str());
    std::exit(1);
  }
  // Positions are fractions of the frame. Text items stack downward from y 0.06, each moving y by
  // its own height; the clock sits at x 0.98 minus its width with y 0.9; the logo sits at x 0.01
  // with its bottom at 0.98. Only stacked items carry their measured lines.
  Json items = Json::array();
  double y = 0.06;
  for (const Json& item : (*measured)["items"]) {
    Json placed = {{"key", item["key"]}, {"w", item["w"]}, {"h", item["h"]}};
    std::string key = item["key"];
    if (key == "$clock") {
      placed["x"] = 0.98 - item["w"].get<double>();
      placed["y"] = 0.9;
    } else if (key == "$logo") {
      placed["x"] = 0.01;
      placed["y"] = 0.98 - item["h"].get<double>();
    } else {
      placed["x"] = 0.01;
      placed["y"] = y;
      placed["lines"] = item["lines"];
      y += item["h"].get<double>();
    }
    items.push_back(placed);
  }
  w.layout = {{"items", items}};
  // Overlay::rect turns each fractional item into pixels on 1920 × 1080. The clock's text is a
  // fixed two-line string, and every other item joins its measured lines with newlines; the logo
  // is skipped since it has no glyphs.
  for (const Json& item : items) {
    std::string key = item["key"];
    if (key == "$logo") continue;
    auto rect = overlay::Overlay::rect(1920, 1080, item);
    std::string text = key == "$clock" ? "13/12/2026\n14:05:09" : "";
    if (key != "$clock")
      for (const Json& line : item["lines"])
        text += (text.empty() ? "" : "\n") + line.get<std::string>();
    w.texts.emplace_back(text, *rect);
  }
  // The heading bar at 347.5 degrees shows N, 45deg, W and 315deg in a 999 × 30 bar.
  for (const char* label : {"N", "45deg", "W", "315deg"})
    w.texts.emplace_back(label, overlay::Rect{0, 0, 90, 30});
  // An empty text sized like the bar costs the baseline only the bar's image allocation, with no
  // glyphs.
  w.texts.emplace_back("", overlay::Rect{0, 0, 999, 30});
  return w;
}

// The unavoidable part: every glyph of the same texts rasterised by FreeType and its coverage
// copied into a zeroed RGBA image of the item's size; no shaping, fallback or outline.
void baseline(FT_Face face, const Workload& w) {
  // The pen starts at x 3 with baseline 24, and each newline resets x and moves down 28 px.
  // Iterating unsigned chars loads each byte of a multi-byte character as its own char code.
  for (const auto& [text, rect] : w.texts) {
    assets::Image image = assets::Image::transparent(rect.width, rect.height);
    int pen_x = 3, baseline_y = 24;
    for (unsigned char c : text) {
      if (c == '\n') {
        pen_x = 3;
        baseline_y += 28;
        continue;
      }
      // A glyph that fails to load is skipped without advancing the pen.
      if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) continue;
      const FT_Bitmap& b = face->glyph->bitmap;
      int ox = pen_x + face->glyph->bitmap_left, oy = baseline_y - face->glyph->bitmap_top;
      for (unsigned r = 0; r < b.rows; ++r)
        for (unsigned col = 0; col < b.width; ++col) {
          int x = ox + int(col), y = oy + int(r);
          // Pixels outside the item's image are dropped, so glyphs near an edge are clipped rather
          // than written past it.
          if (x < 0 || y < 0 || x >= int(image.width) || y >= int(image.height)) continue;
          uint8_t* p = image.at(x, y);
          // The colour is fixed at 255, 214, 0 (the config's #ffd600), and glyph coverage becomes
          // alpha.
          p[0] = 255, p[1] = 214, p[2] = 0, p[3] = b.buffer[r * b.pitch + col];
        }
      // advance.x is 26.6 fixed point; shifting by 6 keeps whole pixels.
      pen_x += static_cast<int>(face->glyph->advance.x >> 6);
    }
  }
}

}  // namespace

int main() {
  scene::Scene scene;
  scene.width = 1920;
  scene.height = 1080;
  scene.font_path = kFont;
  scene.fallback_font_paths = {kEmoji};
  auto made = overlay::Overlay::create(scene);
  if (!made) {
    std::fprintf(stderr, "overlay: %s\n", made.error().c_str());
    return 1;
  }
  overlay::Overlay& o = *made;
  // A fixed start time keeps the clock text the same on every run. The lambda captures now by
  // reference, so each rebuild's one-second step shows up as new clock text.
  auto now = std::chrono::system_clock::from_time_t(1797170709);
  o.set_clock([&] { return now; });
  if (auto loaded = o.logo_load({{"key", "brand"}, {"path", write_logo()}}); !loaded) {
    std::fprintf(stderr, "logo: %s\n", loaded.error().c_str());
    return 1;
  }
  Workload w = typical(o);
  auto applied = o.frame_set({{"config", w.config}, {"data", w.data}, {"layout", w.layout}});
  if (!applied) {
    std::fprintf(stderr, "frame.set: %s\n", applied.error().c_str());
    return 1;
  }
  // Only the item count is taken from the snapshot, for the header line.
  size_t items = (*o.snapshot())->items.size();

  // Each rebuild is the once-a-second one: the clock moves on, everything is painted again.
  auto rebuild = [&] {
    now += std::chrono::seconds(1);
    auto frame = o.snapshot();
    if (!frame || !*frame) std::abort();
  };
  // The cache is cleared inside the timed body, so every cold sample also includes the cost of
  // clearing it.
  double cold = median_ms(40, [&] {
    o.clear_glyph_cache();
    rebuild();
  });
  // Twenty untimed rebuilds fill the glyph cache before the warm samples.
  for (int i = 0; i < 20; ++i) rebuild();
  double warm = median_ms(300, rebuild);

  FT_Library library;
  FT_Face face;
  FT_Init_FreeType(&library);
  FT_New_Face(library, kFont, 0, &face);
  // 24 × 64 in 26.6 units at 72 dpi is a 24-pixel size, matching overlayFontSize 24.
  FT_Set_Char_Size(face, 0, 24 * 64, 72, 72);
  for (int i = 0; i < 20; ++i) baseline(face, w);
  double base = median_ms(300, [&] { baseline(face, w); });
  FT_Done_Face(face);
  FT_Done_FreeType(library);

  std::printf(
      "# 1920x1080 overlay, %zu painted items (12 fields, 2 free texts, clock, heading bar) and a "
      "logo\n",
      items);
  // Each ratio is a median divided by the baseline's median, so 1.00 means the same CPU time as
  // rasterising and copying alone.
  std::printf("baseline_freetype_raster_copy: %.3f ms (ratio 1.00 vs baseline)\n", base);
  std::printf("overlay_rebuild_cold_cache: %.3f ms (ratio %.2f vs baseline)\n", cold, cold / base);
  std::printf("overlay_rebuild_warm_cache: %.3f ms (ratio %.2f vs baseline)\n", warm, warm / base);
  return 0;
}
