// The operator overlay: commands, measurement, layout checks, frame building and rollback.
#include "overlay/overlay.hpp"

#include "json/parse.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <spng.h>

#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

using overlay::Json;
using overlay::Overlay;
using namespace std::chrono_literals;

const std::filesystem::path kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// One folder per test process: ctest runs tests of this binary side by side.
const std::filesystem::path kDir =
    std::filesystem::temp_directory_path() / ("zeltrane_overlay_test_" + std::to_string(getpid()));

// The parent's usual configuration: 24 px text at 1080p in #00ff88, everything but the
// model and logo on.
Json base_config() {
  // Measurement and frame tests copy this object and change one or two keys, so each error case
  // differs from an accepted configuration only in the keys it overrides.
  return Json{{"overlayEnabled", true},
              {"fields", {"depth", "Heading"}},
              {"overlayOneText", ""},
              {"overlayTwoText", ""},
              {"overlayHeadingBar", false},
              {"overlayModel", false},
              {"rovModel", "QM5"},
              {"modelRefresh", 5},
              {"overlayModelScale", 10},
              {"logoPath", ""},
              {"logoScale", 10},
              {"overlayColor", "#0f8"},
              {"overlayFontSize", 24}};
}

// Builds one layout entry in output fractions. "lines" is added only when given, which lets tests
// leave it out and provoke the missing-lines error for plain text keys.
Json item(std::string key, double x, double y, double w, double h, Json lines = nullptr) {
  Json out{{"key", key}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
  if (!lines.is_null()) out["lines"] = lines;
  return out;
}

// Writes a real RGBA PNG of the requested size in which every byte, alpha included, is 200, so the
// logo decodes at its full size. Encoding errors are recorded as test failures, not thrown.
std::filesystem::path write_png(const std::string& name, uint32_t width, uint32_t height) {
  std::filesystem::create_directories(kDir);
  auto path = kDir / name;
  std::vector<uint8_t> pixels(size_t{width} * height * 4, 200);
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  FILE* file = std::fopen(path.c_str(), "wb");
  spng_set_png_file(ctx, file);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  // SPNG_ENCODE_FINALIZE makes this one call write the whole image and the closing chunk, so the
  // file is complete before the context is freed and the handle closed.
  int rc = spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  EXPECT_EQ(rc, 0) << spng_strerror(rc);
  spng_ctx_free(ctx);
  std::fclose(file);
  return path;
}

// A PNG of signature, IHDR and IEND only: it declares width × height but holds no pixels.
std::filesystem::path write_png_header(const std::string& name, uint32_t width, uint32_t height) {
  // This is the reflected CRC-32 that PNG chunks use, computed bit by bit. 0u - (c & 1u) is all
  // ones when the low bit is set and zero otherwise, so the polynomial is XORed in without a
  // branch.
  auto crc = [](const std::vector<uint8_t>& bytes) {
    uint32_t c = 0xffffffffu;
    for (uint8_t b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  // PNG stores lengths, dimensions and CRCs big-endian, so the most significant byte is pushed
  // first.
  auto be32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  };
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Each chunk is written as length, then type and data, then a CRC taken over the type and data
  // only, never over the length.
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    be32(file, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    file.insert(file.end(), typed.begin(), typed.end());
    be32(file, crc(typed));
  };
  std::vector<uint8_t> ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  // Bit depth 8 and colour type 6 (truecolour with alpha), then compression, filter and interlace
  // methods all 0. This is the same layout write_png declares.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  // No IDAT follows, so any loader that tries to decode pixels fails. A size refusal on this file
  // therefore shows the dimensions were checked from the header alone.
  chunk("IEND", {});
  std::filesystem::create_directories(kDir);
  const auto path = kDir / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return path;
}

// Produces an 8 × 8 grey JPEG. The logo tests save it under a .png name to check that content
// which is not PNG is refused.
std::filesystem::path write_jpeg(const std::string& name) {
  std::filesystem::create_directories(kDir);
  auto path = kDir / name;
  FILE* file = std::fopen(path.c_str(), "wb");
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = 8;
  info.image_height = 8;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(8, 128);
  // libjpeg advances next_scanline on each write, so the loop ends after the eighth row. Every row
  // reuses the same mid-grey buffer.
  while (info.next_scanline < 8) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
  return path;
}

// Each test gets a fresh overlay on a 1920 × 1080 scene with two model assets. Its clock reads the
// member now, so tests move time by changing now instead of sleeping.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clock text is local time, so pinning TZ keeps the expected date and time independent of the
    // machine running the test.
    setenv("TZ", "UTC", 1);
    scene::Scene scene;
    scene.width = 1920;
    scene.height = 1080;
    scene.font_path = kFont;
    // Only QM5 and Navball are supplied. Asking for any other rovModel is an error case in
    // MeasurementErrors.
    scene.model_assets["QM5"] = {"/models/qm5.fbx", 1};
    scene.model_assets["Navball"] = {"/models/navball.fbx", 1};
    // create reports failure through its result, so the overlay is held in an optional and filled
    // by emplace only after creation succeeded.
    auto made = Overlay::create(scene);
    ASSERT_TRUE(made) << made.error();
    overlay.emplace(std::move(*made));
    // The lambda captures this and reads now on every call, so later changes to now are seen by
    // the overlay.
    overlay->set_clock([this] { return now; });
  }
  // Removes every file the helpers wrote for this process, so the next test starts without
  // leftover logo files.
  void TearDown() override { std::filesystem::remove_all(kDir); }

  // Thin wrapper so cases that expect failure can inspect result.error().
  overlay::Result run(std::string_view command, const Json& args) {
    return overlay->execute(command, args);
  }
  // The reply of a command that must succeed (null after a recorded failure).
  Json ok(std::string_view command, const Json& args) {
    auto reply = run(command, args);
    EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
    // Returning a null Json lets the calling test continue and fail on its own assertions instead
    // of dereferencing an empty result.
    return reply ? *reply : Json();
  }
  // The current frame, which must exist (an empty frame after a recorded failure).
  overlay::Frame current() {
    // snapshot can fail, succeed with no frame yet, or yield a frame. The failure and the no-frame
    // case are each recorded here.
    auto frame = overlay->snapshot();
    EXPECT_TRUE(frame) << frame.error();
    EXPECT_TRUE(frame && *frame) << "no frame";
    // Dereferenced twice: once for the result, once for the optional frame inside it.
    return frame && *frame ? **frame : overlay::Frame{};
  }
  // A frame.set that must succeed; returns the frame it built.
  overlay::Frame apply(const Json& config, const Json& data, const Json& items) {
    // Wraps the items under "layout" as the command expects, then returns the frame the following
    // snapshot builds.
    ok("overlay.frame.set", {{"config", config}, {"data", data}, {"layout", {{"items", items}}}});
    return current();
  }

  std::optional<Overlay> overlay;
  // 13/12/2026 14:05:09 UTC
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1797170709);
};

TEST_F(OverlayTest, StatusStateAndStagedValues) {
  // Both null and an empty object are accepted as arguments to overlay.status.
  EXPECT_EQ(ok("overlay.status", nullptr), Json({{"renderedRevision", 0}}));
  overlay->set_rendered_revision(7);
  EXPECT_EQ(ok("overlay.status", Json::object()), Json({{"renderedRevision", 7}}));

  Json initial = {{"overlay", {{"config", nullptr}, {"data", Json::object()}, {"layout", nullptr}}},
                  {"stage", {{"config", Json::object()}, {"data", Json::object()}}}};
  EXPECT_EQ(ok("overlay.state.get", nullptr), initial);

  ASSERT_TRUE(run("overlay.config.set", {{"a", 1}, {"b", "x"}}));
  // The second call overwrites b and keeps a, because config.set merges by key.
  auto merged = run("overlay.config.set", {{"b", 2}});
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["stage"]["config"], Json({{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(run("overlay.data.set", {{"data", {{"x", 1}}}}));
  // data.set keeps only the latest object, so x disappears from the stage.
  auto replaced = run("overlay.data.set", {{"data", {{"y", 2}}}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["stage"]["data"], Json({{"y", 2}}));
  // Staged values are reported back but never applied.
  EXPECT_EQ((*replaced)["overlay"], initial["overlay"]);
  // Staging alone builds nothing: the snapshot succeeds but holds no frame.
  auto none = overlay->snapshot();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
}

// The table pairs each command and its arguments with the exact error message it must return.
TEST_F(OverlayTest, CommandErrors) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"overlay.unknown", Json::object(), "unknown native overlay command"},
      {"scene.update", Json::object(), "unknown native overlay command"},
      {"overlay.config.set", Json::array(), "overlay config must be an object"},
      {"overlay.config.set", nullptr, "overlay config must be an object"},
      {"overlay.data.set", Json::object(), "overlay data must be an object"},
      {"overlay.data.set", {{"data", 5}}, "overlay data must be an object"},
      {"overlay.logo.load", {{"path", "/a.png"}}, "logo requires a bounded asset key"},
      {"overlay.logo.load", {{"key", ""}, {"path", "/a.png"}}, "logo requires a bounded asset key"},
      {"overlay.logo.load",
       {{"key", std::string(129, 'k')}, {"path", "/a.png"}},
       "logo requires a bounded asset key"},
      {"overlay.logo.load", {{"key", "k"}, {"path", 5}}, "logo requires an absolute PNG path"},
      {"overlay.logo.load", {{"key", "k"}, {"path", "logo.png"}}, "logo path must be absolute"},
      {"overlay.logo.load",
       {{"key", "k"}, {"path", "/nonexistent/logo.png"}},
       "No such file or directory"},
      {"overlay.frame.set",
       {{"config", base_config()}, {"data", Json::object()}},
       "overlay requires backend layout items"},
      {"overlay.frame.set",
       {{"config", base_config()},
        {"data", Json::object()},
        {"layout", {{"items", Json::array({item("a", 0.5, 0, 0.52, 0.1)})}}}},
       "overlay rectangle is outside the output"},
      {"overlay.frame.set",
       {{"config", {{"overlayColor", "#fff"}}}},
       "overlay requires finite overlayFontSize"},
  };
  // ASSERT_FALSE stops at the first case that unexpectedly succeeds, so later cases never run
  // against state that success changed.
  for (const auto& c : cases) {
    auto result = run(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args;
    EXPECT_EQ(result.error(), c.error) << c.command << " " << c.args;
  }
}

// Arguments that arrive as parsed text keep duplicate keys, and the command refuses them with a
// line and column even when the duplicate is nested.
TEST_F(OverlayTest, ParsedArgumentsAreReadStrictly) {
  auto parsed = [](std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value{};
  };
  // The repeated key c sits inside the inner object, not at the top level.
  auto repeated = overlay->execute("overlay.config.set", parsed(R"({"a":1,"b":{"c":1,"c":2}})"));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "duplicate field `c` at line 1 column 21");
  // The command name is checked first: an unknown command gets its own error even when its
  // arguments repeat a key.
  EXPECT_EQ(overlay->execute("overlay.nope", parsed(R"({"a":1,"a":1})")).error(),
            "unknown native overlay command");
  // Nested arrays, objects and null all come through unchanged into the staged config.
  auto set = overlay->execute("overlay.config.set",
                              parsed(R"({"overlayFontSize":24,"x":[1,{"y":null}]})"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["stage"]["config"],
            Json({{"overlayFontSize", 24}, {"x", {1, {{"y", nullptr}}}}}));
}

// Each case changes base_config in one or two keys, or changes only the data, and measurement must
// then fail with the exact message listed.
TEST_F(OverlayTest, MeasurementErrors) {
  struct Case {
    Json changes;
    Json data;
    std::string error;
  } cases[] = {
      {{{"overlayFontSize", nullptr}}, {}, "overlay requires finite overlayFontSize"},
      {{{"overlayFontSize", "24"}}, {}, "overlay requires finite overlayFontSize"},
      {{{"overlayFontSize", 11.9}}, {}, "overlay font size outside supported contract"},
      {{{"overlayFontSize", 50.5}}, {}, "overlay font size outside supported contract"},
      {{{"overlayColor", nullptr}}, {}, "overlay requires overlayColor"},
      {{{"overlayColor", "00ff88"}}, {}, "native overlay requires a hexadecimal RGB color"},
      {{{"overlayColor", "#00ff8"}}, {}, "invalid native overlay color"},
      {{{"overlayColor", "#00ff888"}}, {}, "invalid native overlay color"},
      {{{"overlayColor", "#a\xc3\xa9"}}, {}, "invalid native overlay color"},
      {{{"overlayColor", "#gg0000"}}, {}, "invalid digit found in string"},
      {{{"overlayColor", "#+f0000"}}, {}, "invalid digit found in string"},
      {{{"fields", "depth"}}, {}, "overlay requires fields"},
      {{{"fields", Json(std::vector<std::string>(129, "a"))}}, {}, "too many overlay fields"},
      {{{"fields", {"depth", 5}}}, {}, "invalid overlay field key"},
      {{}, {{"depth", {{"m", 1}}}}, "overlay text field must be primitive"},
      {{}, {{"depth", {1, 2}}}, "overlay text field must be primitive"},
      {{{"overlayOneText", std::string(4097, 'a')}}, {}, "overlay text exceeds bound"},
      {{{"overlayModel", true}, {"rovModel", nullptr}}, {}, "overlay requires rovModel"},
      {{{"overlayModel", true}, {"rovModel", "TarkVen"}},
       {},
       "native overlay model asset is not supplied: TarkVen"},
      {{{"overlayModel", true}, {"modelRefresh", 0}}, {}, "invalid model refresh rate"},
      {{{"overlayModel", true}, {"modelRefresh", 10.5}}, {}, "invalid model refresh rate"},
      {{{"overlayModel", true}, {"modelRefresh", nullptr}},
       {},
       "overlay requires finite modelRefresh"},
      {{{"overlayModel", true}, {"overlayModelScale", 41}}, {}, "invalid overlay model scale"},
      {{{"logoPath", "brand"}, {"logoScale", 0.5}}, {}, "invalid logo scale"},
      {{{"logoPath", "brand"}}, {}, "native overlay logo asset is not loaded"},
  };
  for (const auto& c : cases) {
    Json config = base_config();
    // items() iterates the object's pairs, so each override replaces or adds one key.
    for (const auto& [key, value] : c.changes.items()) config[key] = value;
    auto result = run("overlay.measure", {{"config", config}, {"data", c.data}});
    ASSERT_FALSE(result) << c.changes;
    EXPECT_EQ(result.error(), c.error) << c.changes;
  }
  // The bounds themselves are accepted.
  for (double size : {12.0, 50.0}) {
    Json config = base_config();
    config["overlayFontSize"] = size;
    EXPECT_TRUE(run("overlay.measure", {{"config", config}, {"data", Json::object()}}));
  }
}

// The short form doubles each digit, so #0f8 becomes 00 ff 88. The upper-case long form gives the
// same colour.
TEST(OverlayColour, ShortAndLongFormsAgree) {
  auto short_form = overlay::color({{"overlayColor", "#0f8"}});
  auto long_form = overlay::color({{"overlayColor", "#00FF88"}});
  ASSERT_TRUE(short_form);
  ASSERT_TRUE(long_form);
  EXPECT_EQ(*short_form, (assets::Rgb{0x00, 0xff, 0x88}));
  EXPECT_EQ(*short_form, *long_form);
}

// number accepts integers and fractions. It refuses strings, null, a missing key, a non-object and
// infinity, all with one message that names the key.
TEST(OverlayNumbers, FiniteNumbersOnly) {
  EXPECT_EQ(*overlay::number({{"x", 0.25}}, "x"), 0.25);
  EXPECT_EQ(*overlay::number({{"x", -3}}, "x"), -3);
  for (Json object : {Json{{"x", "1"}}, Json{{"x", nullptr}}, Json::object(), Json(nullptr),
                      Json{{"x", std::numeric_limits<double>::infinity()}}})
    EXPECT_EQ(overlay::number(object, "x").error(), "overlay requires finite x") << object;
}

// Halves round away from zero. Values beyond int32 clamp to its limits, and NaN gives 0.
TEST(OverlayRounding, HalfAwayFromZeroAndSaturating) {
  EXPECT_EQ(assets::round_i32(2.5), 3);
  EXPECT_EQ(assets::round_i32(-2.5), -3);
  EXPECT_EQ(assets::round_i32(2.4999), 2);
  EXPECT_EQ(assets::round_i32(1e12), INT32_MAX);
  EXPECT_EQ(assets::round_i32(-1e12), INT32_MIN);
  EXPECT_EQ(assets::round_i32(std::nan("")), 0);
}

// heading keeps a number as it is and reads a number out of surrounding text ("HDG 123.5",
// "-45deg"). It refuses text with no number, a malformed one such as "1.2.3" or a lone minus, and
// booleans, null and objects.
TEST(OverlayHeading, ValuesAndStrings) {
  struct Case {
    Json value;
    std::optional<double> heading;
  } cases[] = {
      {123.5, 123.5},
      {"HDG 123.5", 123.5},
      {"HDG", std::nullopt},
      {"-45deg", -45},
      {"1.2.3", std::nullopt},
      {"-", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {"350", 350},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay::heading(c.value), c.heading) << c.value;
}

// delta is the signed shortest turn from the heading to the mark. From 350, N (0) is +10, 315 is
// -35, W (270) is -80 and 45 is +55. E, at +100, lies beyond 90 and is left out.
TEST(OverlayHeading, MarksAround350) {
  auto marks = overlay::heading_marks(350);
  std::map<std::string_view, double> by_label;
  for (const auto& mark : marks) by_label[mark.label] = mark.delta;
  EXPECT_NEAR(by_label.at("N"), 10, 1e-9);
  EXPECT_NEAR(by_label.at("315deg"), -35, 1e-9);
  EXPECT_NEAR(by_label.at("W"), -80, 1e-9);
  EXPECT_NEAR(by_label.at("45deg"), 55, 1e-9);
  EXPECT_FALSE(by_label.contains("E"));  // δ = 100
  EXPECT_EQ(by_label.size(), 4u);
  // Exactly 90 degrees away is still drawn.
  auto east = overlay::heading_marks(0);
  EXPECT_TRUE(std::any_of(east.begin(), east.end(), [](auto m) { return m.label == "E"; }));
  EXPECT_TRUE(std::any_of(east.begin(), east.end(), [](auto m) { return m.label == "W"; }));
}

// Rectangles turn output fractions into pixels at 1920 × 1080. In the first case x = 0.25 × 1920 =
// 480, y = 540 and w = 240, and h = 0.0625 × 1080 = 67.5 becomes 68.
TEST(OverlayRect, BoundsAndPixels) {
  struct Case {
    Json item;
    std::optional<overlay::Rect> rect;
  } cases[] = {
      {item("a", 0.25, 0.5, 0.125, 0.0625), overlay::Rect{480, 540, 240, 68}},
      {item("a", 0.5, 0, 0.505, 0.1), overlay::Rect{960, 0, 970, 108}},
      {item("a", 0.5, 0, 0.52, 0.1), std::nullopt},
      {item("a", 0, 0.995, 0.1, 0.02), std::nullopt},
      {item("a", -0.001, 0, 0.1, 0.1), std::nullopt},
      {item("a", 0, -0.001, 0.1, 0.1), std::nullopt},
      {item("a", 0, 0, 0, 0.1), std::nullopt},
      {item("a", 0, 0, 0.1, -1), std::nullopt},
      {item("a", 0, 0, 1e-9, 1e-9), overlay::Rect{0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    auto rect = Overlay::rect(1920, 1080, c.item);
    if (c.rect) {
      ASSERT_TRUE(rect) << c.item << rect.error();
      EXPECT_EQ(*rect, *c.rect) << c.item;
    } else {
      ASSERT_FALSE(rect) << c.item;
      EXPECT_EQ(rect.error(), "overlay rectangle is outside the output");
    }
  }
  // With h missing, the error names the field instead of the bounds.
  EXPECT_EQ(Overlay::rect(1920, 1080, Json{{"x", 0}, {"y", 0}, {"w", 1}}).error(),
            "overlay requires finite h");
}

// 132 items are accepted and a 133rd is refused, so the layout bound is 132 items.
TEST_F(OverlayTest, LayoutItemBound) {
  Json items = Json::array();
  // $clock items need no lines, so the same tiny entry can be repeated.
  for (int i = 0; i < 132; ++i) items.push_back(item("$clock", 0, 0, 0.01, 0.01));
  auto accepted =
      run("overlay.frame.set",
          {{"config", base_config()}, {"data", Json::object()}, {"layout", {{"items", items}}}});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(current().items.size(), 132u);
  items.push_back(item("$clock", 0, 0, 0.01, 0.01));
  auto refused =
      run("overlay.frame.set",
          {{"config", base_config()}, {"data", Json::object()}, {"layout", {{"items", items}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "overlay layout exceeds item bound");
}

// Measurement turns config and data into sized items: fields first, then overlay text, clock,
// attitude and logo. Empty, missing and null field values and whitespace-only text produce no
// item.
TEST_F(OverlayTest, MeasurementItems) {
  ASSERT_TRUE(run("overlay.logo.load",
                  {{"key", "brand"}, {"path", write_png("wide.png", 200, 100).string()}}));
  Json config = base_config();
  config["fields"] = {"depth", "empty", "missing", "nothing", "activeCheckpoint", "armed"};
  // The em space, no-break space and newline around the text are trimmed away.
  config["overlayOneText"] = "\u2003 Survey line 4 \u00a0\n";
  // This text is only whitespace of several kinds, so overlayTwoText yields no item.
  config["overlayTwoText"] = " \u00a0\u3000\t";
  config["overlayHeadingBar"] = true;
  config["overlayModel"] = true;
  config["logoPath"] = "brand";
  config["logoScale"] = 1;
  // activeCheckpoint is shown as its value alone, while the other fields get a "key: " prefix.
  Json data = {{"depth", 12.5},
               {"empty", ""},
               {"nothing", nullptr},
               {"activeCheckpoint", "CP-7"},
               {"armed", true}};
  auto result = run("overlay.measure", {{"config", config}, {"data", data}});
  ASSERT_TRUE(result) << result.error();
  const Json& m = *result;
  EXPECT_EQ(m["width"], 1920);
  EXPECT_EQ(m["height"], 1080);
  std::vector<std::string> keys, texts;
  for (const auto& i : m["items"]) {
    keys.push_back(i["key"]);
    texts.push_back(i["text"]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"depth", "activeCheckpoint", "armed", "overlayOneText",
                                            "$clock", "$attitude", "$logo"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"depth: 12.5", "CP-7", "armed: true", "Survey line 4",
                                             "Date/time", "Attitude indicator", "Company logo"}));
  const Json& depth = m["items"][0];
  EXPECT_EQ(depth["lines"], Json({"depth: 12.5"}));
  EXPECT_DOUBLE_EQ(depth["h"].get<double>(), 32.0 / 1080);  // one line of 24 + 4, margin 4
  EXPECT_DOUBLE_EQ(depth["lineHeight"].get<double>(), 28.0 / 1080);
  EXPECT_GT(depth["w"].get<double>(), 6.0 / 1920);
  const Json& clock = m["items"][4];
  // The clock is measured with placeholder digits on two lines: 2 × 28 + 4 = 60 pixels, matching
  // the 60/1080 below.
  EXPECT_EQ(clock["lines"], Json({"00/00/0000", "00:00:00"}));
  EXPECT_DOUBLE_EQ(clock["h"].get<double>(), 60.0 / 1080);
  EXPECT_GT(clock["w"].get<double>(), 0.05);
  // The attitude item is a 108-pixel square, 0.1 of the 1080-pixel height, given here as a
  // fraction of each axis.
  EXPECT_DOUBLE_EQ(m["items"][5]["w"].get<double>(), 108.0 / 1920);
  EXPECT_DOUBLE_EQ(m["items"][5]["h"].get<double>(), 108.0 / 1080);
  // Logo: 1/512 of the output at aspect 2 is 90 × 45 pixels.
  EXPECT_DOUBLE_EQ(m["items"][6]["w"].get<double>(), 90.0 / 1920);
  EXPECT_DOUBLE_EQ(m["items"][6]["h"].get<double>(), 45.0 / 1080);
  // The only obstacle is the heading bar: a strip at the top from 0.24 to 0.76 of the width and 30
  // pixels tall.
  ASSERT_EQ(m["obstacles"].size(), 1u);
  EXPECT_EQ(m["obstacles"][0], Json({{"x", 0.24}, {"y", 0}, {"w", 0.52}, {"h", 30.0 / 1080}}));

  // A long text wraps at 0.45 of the width.
  config["overlayOneText"] = std::string(300, 'M');
  auto wrapped = run("overlay.measure", {{"config", config}, {"data", data}});
  ASSERT_TRUE(wrapped);
  const Json& long_text = (*wrapped)["items"][3];
  EXPECT_GT(long_text["lines"].size(), 2u);
  EXPECT_LE(long_text["w"].get<double>(), 0.45 + 1e-9);

  // A disabled overlay measures to no items and no obstacles, whatever the rest of the config
  // says.
  config["overlayEnabled"] = false;
  auto disabled = run("overlay.measure", {{"config", config}, {"data", data}});
  ASSERT_TRUE(disabled);
  EXPECT_EQ((*disabled)["items"], Json::array());
  EXPECT_EQ((*disabled)["obstacles"], Json::array());
}

// A committed frame holds painted images for the text items. With overlayModel on, $attitude
// becomes the model rectangle and quaternion, not an image. The revision rises only when something
// changes.
TEST_F(OverlayTest, FrameItemsAndRevision) {
  Json config = base_config();
  config["overlayModel"] = true;
  // A refresh of 3 gives a model interval of 1000 / 3 ms, held as 333.
  config["modelRefresh"] = 3;
  Json data = {
      {"depth", 12.5},
      {"attitude",
       {{"hasQuaternion", true}, {"quaternion", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}}};
  Json items = {item("depth", 0.01, 0.1, 0.1, 0.03, {"depth: 12.5"}),
                item("$clock", 0.8, 0.9, 0.1, 0.06), item("$attitude", 0.4, 0.4, 0.1, 0.1)};
  auto reply = run("overlay.frame.set",
                   {{"config", config}, {"data", data}, {"layout", {{"items", items}}}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json({{"applied", true}, {"revision", 1}}));
  auto frame = overlay->snapshot();
  ASSERT_TRUE(frame && *frame);
  const overlay::Frame& f = **frame;
  EXPECT_EQ(f.revision, 1u);
  ASSERT_EQ(f.items.size(), 2u);
  // 0.01 × 1920 = 19.2 becomes 19, and 0.1 × 1080 = 108. The image size matches the rectangle.
  EXPECT_EQ(f.items[0].rect, (overlay::Rect{19, 108, 192, 33}));
  EXPECT_EQ(f.items[0].image->width, 192u);
  EXPECT_EQ(f.items[0].image->height, 33u);
  EXPECT_EQ(f.model_name, "QM5");
  EXPECT_EQ(f.model_interval_ms, std::chrono::milliseconds(333));
  // 0.4 × 1920 = 768 and 0.4 × 1080 = 432, and 0.1 of each side gives 192 × 108.
  EXPECT_EQ(f.model_rect, (overlay::Rect{768, 432, 192, 108}));
  EXPECT_EQ(f.attitude, (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_FALSE(f.logo);

  // The text colour of the configuration is used.
  bool coloured = false;
  const auto& pixels = f.items[0].image->pixels;
  // Pixels are RGBA, four bytes each. At least one visible pixel must carry exactly #00ff88.
  for (size_t i = 0; i < pixels.size(); i += 4)
    coloured |=
        pixels[i] == 0 && pixels[i + 1] == 0xff && pixels[i + 2] == 0x88 && pixels[i + 3] > 0;
  EXPECT_TRUE(coloured);

  // The clock is right-aligned: its glyphs reach the right margin.
  const auto& clock = *f.items[1].image;
  uint32_t rightmost = 0;
  // Finds the last column holding a visible pixel with full green, which is the text colour's
  // green channel.
  for (uint32_t y = 0; y < clock.height; ++y)
    for (uint32_t x = 0; x < clock.width; ++x)
      if (clock.at(x, y)[1] == 0xff && clock.at(x, y)[3] > 0) rightmost = std::max(rightmost, x);
  // The glyphs must reach within 12 pixels of the image's right edge.
  EXPECT_GT(rightmost, clock.width - 12);

  // Same second, no change: the same frame and images.
  const overlay::Frame again = current();
  EXPECT_EQ(again.revision, 1u);
  ASSERT_FALSE(again.items.empty());
  // Pointer equality shows the images are shared, not repainted.
  EXPECT_EQ(again.items[0].image, f.items[0].image);
  // The same values committed again change nothing.
  EXPECT_EQ(ok("overlay.frame.set",
               {{"config", config}, {"data", data}, {"layout", {{"items", items}}}})["revision"],
            1);
  // A new second rebuilds (the clock advanced).
  now += 1s;
  // The new second triggers one rebuild. The second call, in the same second, keeps revision 2.
  EXPECT_EQ(current().revision, 2u);
  EXPECT_EQ(current().revision, 2u);
  // A resize rebuilds at the new size.
  overlay->resize(1280, 720);
  const overlay::Frame resized = current();
  EXPECT_EQ(resized.revision, 3u);
  ASSERT_FALSE(resized.items.empty());
  EXPECT_EQ(resized.items[0].rect, (overlay::Rect{13, 72, 128, 22}));
}

// The clock image must equal a reference painter's output for the fixture time, and must follow a
// change of TZ on the next second.
TEST_F(OverlayTest, ClockShowsLocalDateAndTime) {
  auto painter = assets::TextPainter::with_fallback(kFont, {});
  ASSERT_TRUE(painter);
  // Clock mode is set on the reference painter so its output can match the overlay's clock image
  // pixel for pixel.
  painter->set_clock_mode(true);
  auto f = apply(base_config(), Json::object(), Json::array({item("$clock", 0.8, 0.9, 0.1, 0.06)}));
  ASSERT_EQ(f.items.size(), 1u);
  const overlay::Rect& rect = f.items[0].rect;
  EXPECT_EQ(*f.items[0].image,
            painter->paint("13/12/2026\n14:05:09", rect.width, rect.height, 24, {0, 0xff, 0x88}));

  // Tokyo is UTC+9 with no daylight saving, so 14:05:10 UTC shows as 23:05:10.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // Advancing a second forces a rebuild, so the new zone is read at snapshot time.
  now += 1s;
  auto tokyo = overlay->snapshot();
  // TZ is restored before any assertion can abort the test, so later tests keep UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_TRUE(tokyo && *tokyo);
  EXPECT_EQ(*(*tokyo)->items[0].image,
            painter->paint("13/12/2026\n23:05:10", rect.width, rect.height, 24, {0, 0xff, 0x88}));
}

// A disabled overlay still commits and bumps the revision to 1. Every drawn part stays absent,
// even with a heading, an attitude and layout items supplied.
TEST_F(OverlayTest, DisabledOverlayBuildsAnEmptyFrame) {
  Json config = base_config();
  config["overlayEnabled"] = false;
  config["overlayHeadingBar"] = true;
  Json data = {
      {"Heading", 10},
      {"attitude",
       {{"hasQuaternion", true}, {"quaternion", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}}};
  auto f =
      apply(config, data, {item("$clock", 0, 0, 0.1, 0.1), item("$attitude", 0.4, 0.4, 0.1, 0.1)});
  EXPECT_TRUE(f.items.empty());
  EXPECT_FALSE(f.logo);
  EXPECT_FALSE(f.model_rect);
  EXPECT_FALSE(f.attitude);
  EXPECT_EQ(f.revision, 1u);
}

TEST_F(OverlayTest, HeadingBarAt350) {
  Json config = base_config();
  config["overlayHeadingBar"] = true;
  auto f = apply(config, {{"Heading", "HDG 350"}}, Json::array());
  ASSERT_EQ(f.items.size(), 1u);
  const auto& bar = *f.items[0].image;
  // 0.24 × 1920 = 460.8 becomes 461, and the bar is 999 pixels wide and 30 tall.
  EXPECT_EQ(f.items[0].rect, (overlay::Rect{461, 0, 999, 30}));
  ASSERT_EQ(bar.width, 999u);
  ASSERT_EQ(bar.height, 30u);
  // A column counts as red only if every row in it is opaque pure red, so ticks and the centre
  // marker must be full-height lines.
  auto red = [&](uint32_t x) {
    for (uint32_t y = 0; y < bar.height; ++y) {
      const uint8_t* p = bar.at(x, y);
      if (!(p[0] == 0xff && p[1] == 0 && p[2] == 0 && p[3] == 0xff)) return false;
    }
    return true;
  };
  // Red lines two pixels wide at fixed columns, the same for any heading.
  for (uint32_t x : {19u, 20u, 259u, 260u, 739u, 740u, 979u, 980u}) EXPECT_TRUE(red(x)) << x;
  // The centre marker spans columns 499 to 506, eight pixels, with no red at 498 or 507.
  for (uint32_t x = 499; x < 507; ++x) EXPECT_TRUE(red(x)) << x;
  EXPECT_FALSE(red(498));
  EXPECT_FALSE(red(507));
  // Text-coloured pixels by column: N right of the centre, 315deg left of it, W near the left
  // end, 45deg further right, and nothing towards the right end (E is 100 degrees away).
  auto text_in = [&](uint32_t from, uint32_t to) {
    size_t count = 0;
    for (uint32_t y = 0; y < bar.height; ++y)
      for (uint32_t x = from; x < std::min(to, bar.width); ++x) {
        const uint8_t* p = bar.at(x, y);
        count += p[0] == 0 && p[1] == 0xff && p[2] == 0x88 && p[3] > 0;
      }
    return count;
  };
  // Label centres follow 0.26W + delta × W / 360 with W = 1920. N at +10 gives 499.2 + 53.3 ≈ 553,
  // and W at -80 gives 499.2 - 426.7 ≈ 73.
  EXPECT_GT(text_in(507, 600), 20u);  // N around column 553
  EXPECT_GT(text_in(240, 390), 50u);  // 315deg around column 313
  EXPECT_GT(text_in(40, 110), 20u);   // W around column 73
  EXPECT_GT(text_in(740, 850), 50u);  // 45deg around column 792
  // The gaps between labels, and the strip just left of the centre marker, stay free of text.
  EXPECT_EQ(text_in(610, 740), 0u);
  EXPECT_EQ(text_in(860, 999), 0u);
  EXPECT_EQ(text_in(420, 499), 0u);

  // A heading that names no number draws no bar.
  auto none = apply(config, {{"Heading", "HDG"}}, Json::array());
  EXPECT_TRUE(none.items.empty());
  auto numeric = apply(config, {{"Heading", 123.5}}, Json::array());
  EXPECT_EQ(numeric.items.size(), 1u);
}

// Each label is painted into an image wide enough that the painter's wrap width (image
// width less 6s) never breaks it, so no glyph moves to an invisible second line on outputs
// larger than 1080 lines (where s > 1).
TEST_F(OverlayTest, HeadingBarLabelsKeepEveryGlyphAtEveryHeight) {
  // At four 16:9 sizes, the rightmost text pixel of the 45deg label in the bar must sit where the
  // same label ends when painted alone.
  Json config = base_config();
  config["overlayHeadingBar"] = true;
  for (int32_t height : {720, 1080, 1440, 2160}) {
    SCOPED_TRACE(height);
    const int32_t width = height * 16 / 9;
    const double W = width;
    overlay->resize(width, height);
    const auto f = apply(config, {{"Heading", 0}}, Json::array());
    ASSERT_EQ(f.items.size(), 1u);
    const auto& bar = *f.items[0].image;

    auto painter = assets::TextPainter::with_fallback(kFont, {});
    ASSERT_TRUE(painter);
    // The reference painter scales by height over 1080, like the overlay, so its font size is 24
    // scaled the same way.
    painter->set_scale(static_cast<float>(height) / 1080.0f);
    const float font_size = static_cast<float>(height) * 24.0f / 1080.0f;
    // A wide limit gives the label's unwrapped width, which is used to centre it.
    const float label_width = painter->measure("45deg", font_size, 1000).width;
    // Painted alone in a 1000-pixel image so nothing wraps; the rightmost text column here is the
    // label's true end.
    const auto alone = painter->paint("45deg", 1000, bar.height, font_size, {0, 0xff, 0x88});
    // The rightmost column with text colour in [from, to) of an image, or -1.
    auto rightmost = [](const assets::Image& image, int64_t from, int64_t to) {
      int64_t last = -1;
      for (int64_t x = std::max<int64_t>(from, 0); x < std::min<int64_t>(to, image.width); ++x)
        for (uint32_t y = 0; y < image.height; ++y) {
          const uint8_t* p = image.at(static_cast<uint32_t>(x), y);
          if (p[0] == 0 && p[1] == 0xff && p[2] == 0x88 && p[3] > 0) last = x;
        }
      return last;
    };
    const int64_t last_glyph_end = rightmost(alone, 0, alone.width);
    ASSERT_GT(last_glyph_end, 0);
    // "45deg" sits 45 degrees right of the centre, alone between N and E.
    const int64_t left = std::lround(0.26 * W + W / 8 - label_width / 2);
    // The window from W/16 to 3W/16 right of centre holds the 45deg label only.
    EXPECT_EQ(rightmost(bar, std::lround(0.26 * W + W / 16), std::lround(0.26 * W + 3 * W / 16)),
              left + last_glyph_end);
  }
}

// sqrt(1.04) has squared norm 1.04 and is accepted as given, while sqrt(1.06), with squared norm
// 1.06, is refused. With hasQuaternion false the quaternion is ignored, even an invalid one.
TEST_F(OverlayTest, AttitudeNormCheck) {
  Json config = base_config();
  auto attitude = [](double w) {
    return Json{
        {"attitude",
         {{"hasQuaternion", true}, {"quaternion", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", w}}}}}};
  };
  auto accepted = apply(config, attitude(std::sqrt(1.04)), Json::array());
  ASSERT_TRUE(accepted.attitude);
  // The accepted value is stored as a float, without being normalised.
  EXPECT_FLOAT_EQ((*accepted.attitude)[3], std::sqrt(1.04f));
  auto refused = run("overlay.frame.set", {{"config", config},
                                           {"data", attitude(std::sqrt(1.06))},
                                           {"layout", {{"items", Json::array()}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "overlay attitude quaternion is not normalized");
  Json no_quaternion = {{"attitude", {{"hasQuaternion", false}, {"quaternion", {{"x", 5}}}}}};
  EXPECT_FALSE(apply(config, no_quaternion, Json::array()).attitude);
}

// Each failing frame.set must leave the state, the revision and the painted images exactly as the
// last good commit left them.
TEST_F(OverlayTest, FailedFrameSetRollsBack) {
  Json config = base_config();
  Json data = {{"depth", 3}};
  Json items = Json::array({item("depth", 0, 0.1, 0.2, 0.05, {"depth: 3"})});
  auto first = apply(config, data, items);
  const Json state = ok("overlay.state.get", nullptr);
  // Without logoPath, a $logo item has no key to draw.
  Json no_logo = config;
  no_logo.erase("logoPath");

  struct Case {
    Json config, data, items;
    std::string error;
  } cases[] = {
      {no_logo, data, Json::array({item("$logo", 0, 0, 0.1, 0.1)}),
       "logo layout requires an asset key"},
      {config, data, Json::array({item("$logo", 0, 0, 0.1, 0.1)}),
       "logo layout asset is not loaded"},
      {config, data, Json::array({item("x", 0, 0, 0.1, 0.1)}), "missing overlay text lines"},
      {config, data, Json::array({item("x", 0, 0, 0.1, 0.1, {"a", 1})}),
       "invalid overlay text line"},
      {config, data, Json::array({Json{{"x", 0}, {"y", 0}, {"w", 0.1}, {"h", 0.1}}}),
       "missing overlay item key"},
      {config,
       {{"attitude",
         {{"hasQuaternion", true}, {"quaternion", {{"x", 1}, {"y", 1}, {"z", 0}, {"w", 0}}}}}},
       items,
       "overlay attitude quaternion is not normalized"},
      {config,
       {{"attitude", {{"hasQuaternion", true}, {"quaternion", {{"x", 0}}}}}},
       items,
       "overlay requires finite y"},
  };
  for (const auto& c : cases) {
    auto result = run("overlay.frame.set",
                      {{"config", c.config}, {"data", c.data}, {"layout", {{"items", c.items}}}});
    ASSERT_FALSE(result) << c.items;
    EXPECT_EQ(result.error(), c.error);
    // Compared against the state captured right after the good commit.
    EXPECT_EQ(ok("overlay.state.get", nullptr), state);
    const overlay::Frame kept = current();
    EXPECT_EQ(kept.revision, first.revision);
    ASSERT_FALSE(kept.items.empty());
    // The same image pointer shows the kept frame was not repainted.
    EXPECT_EQ(kept.items[0].image, first.items[0].image);
  }
  // The next valid commit goes on from the kept revision.
  config["overlayColor"] = "#fff";
  EXPECT_EQ(apply(config, data, items).revision, first.revision + 1);
}

// The logo cache keeps the key the committed frame uses, plus the most recently loaded one.
TEST_F(OverlayTest, LogoLoadingAndCache) {
  auto a = write_png("a.png", 40, 20);
  auto reply = run("overlay.logo.load", {{"key", "a"}, {"path", a.string()}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json({{"loaded", true}, {"key", "a"}, {"width", 40}, {"height", 20}}));
  // Nothing is in use yet: a second logo replaces the first.
  ASSERT_TRUE(
      run("overlay.logo.load", {{"key", "b"}, {"path", write_png("b.png", 10, 10).string()}}));
  EXPECT_EQ(overlay->logo_keys(), std::vector<std::string>{"b"});

  // a is loaded again so the commit below finds it.
  ASSERT_TRUE(run("overlay.logo.load", {{"key", "a"}, {"path", a.string()}}));
  Json config = base_config();
  config["logoPath"] = "a";
  auto f = apply(config, Json::object(), Json::array({item("$logo", 0.9, 0.9, 0.05, 0.05)}));
  ASSERT_TRUE(f.logo);
  EXPECT_EQ(f.logo_key, "a");
  EXPECT_EQ(f.logo->width, 40u);
  // 0.9 × 1920 = 1728, 0.9 × 1080 = 972, 0.05 × 1920 = 96 and 0.05 × 1080 = 54.
  EXPECT_EQ(f.logo_rect, (overlay::Rect{1728, 972, 96, 54}));
  // The logo is carried on the frame itself, not as an item.
  EXPECT_TRUE(f.items.empty());

  ASSERT_TRUE(
      run("overlay.logo.load", {{"key", "b"}, {"path", write_png("b.png", 10, 10).string()}}));
  // a is in use, so loading b adds it beside a. Loading c then displaces b.
  EXPECT_EQ(overlay->logo_keys(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(
      run("overlay.logo.load", {{"key", "c"}, {"path", write_png("c.png", 12, 10).string()}}));
  EXPECT_EQ(overlay->logo_keys(), (std::vector<std::string>{"a", "c"}));
  // Reloading under the key in use replaces that image.
  ASSERT_TRUE(
      run("overlay.logo.load", {{"key", "a"}, {"path", write_png("a2.png", 30, 30).string()}}));
  EXPECT_EQ(overlay->logo_keys(), (std::vector<std::string>{"a"}));
}

// Logos are refused by content, by size read from the header, and by decoder failure.
TEST_F(OverlayTest, LogoFileErrors) {
  std::filesystem::create_directories(kDir);
  // The same text is saved under two names: the .png copy reaches the decoder below, while the
  // .txt copy is refused up front.
  std::ofstream(kDir / "text.png") << "not an image";
  std::ofstream(kDir / "notes.txt") << "not an image";
  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {write_jpeg("photo.png"), "logo requires a prepared PNG asset"},
      {kDir / "notes.txt", "logo requires a prepared PNG asset"},
      {write_png("huge.png", 8193, 1), "native logo dimensions exceed bounds"},
      // The size is judged from the header, before any pixel is decoded or allocated.
      {write_png_header("claims.png", 8193, 8193), "native logo dimensions exceed bounds"},
  };
  for (const auto& c : cases) {
    auto result = run("overlay.logo.load", {{"key", "k"}, {"path", c.path.string()}});
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.error);
  }
  // Content that claims PNG by name only gets the decoder's own message.
  auto decoded = run("overlay.logo.load", {{"key", "k"}, {"path", (kDir / "text.png").string()}});
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error(), "logo requires a prepared PNG asset");
  EXPECT_FALSE(decoded.error().empty());
  // The 8192 × 1 logo loads and, with no logo in use, becomes the only cached key.
  EXPECT_TRUE(
      run("overlay.logo.load", {{"key", "k"}, {"path", write_png("edge.png", 8192, 1).string()}}));
  EXPECT_TRUE(overlay->logo_keys() == std::vector<std::string>{"k"});
}

// Only regular files are read: a device or a folder fails at once instead of filling memory.
TEST_F(OverlayTest, LogoPathThatIsNoRegularFileIsRefused) {
  std::filesystem::create_directories(kDir);
  // /dev/zero is a character device whose reads never end. A directory fails with the system's own
  // message.
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "not a regular file"},
      {kDir.string(), "Is a directory"},
  };
  for (const auto& [path, error] : cases) {
    auto result = run("overlay.logo.load", {{"key", "k"}, {"path", path}});
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), error) << path;
  }
}

// A key evicted from the cache is no longer found, so a commit naming it fails until the logo is
// loaded again.
TEST_F(OverlayTest, LogoRemovedFromCacheFailsTheBuildUntilFixed) {
  ASSERT_TRUE(
      run("overlay.logo.load", {{"key", "a"}, {"path", write_png("a.png", 40, 20).string()}}));
  Json config = base_config();
  config["logoPath"] = "a";
  apply(config, Json::object(), Json::array({item("$logo", 0.9, 0.9, 0.05, 0.05)}));
  // A commit that stops using "a" and then loads two others drops "a" from the cache.
  config["logoPath"] = "";
  apply(config, Json::object(), Json::array());
  ASSERT_TRUE(
      run("overlay.logo.load", {{"key", "b"}, {"path", write_png("b.png", 10, 10).string()}}));
  // A single load after the logo-free commit already leaves only b.
  EXPECT_EQ(overlay->logo_keys(), std::vector<std::string>{"b"});
  config["logoPath"] = "a";
  auto refused =
      run("overlay.frame.set",
          {{"config", config}, {"data", Json::object()}, {"layout", {{"items", Json::array()}}}});
  ASSERT_FALSE(refused);
  // The config check fails first, before the empty layout matters.
  EXPECT_EQ(refused.error(), "native overlay logo asset is not loaded");
}

}  // namespace
