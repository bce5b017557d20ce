// The launch document's rules: one table of documents and the message each must get,
// including documents that break two rules (the earlier rule wins).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>

#include "scene/parse.hpp"
#include "scene/validate.hpp"
#include "scene_fixture.hpp"

namespace {

using Change = std::function<void(nlohmann::json&, const SceneFixture&)>;

// One row of the rule table: a starting document, one change to it, and the exact message the
// first failing rule must give.
struct RuleCase {
  const char* name;
  bool assigned;  // start from the assigned document instead of the files one
  Change change;
  const char* expected;  // "" for a document that passes
  // Passed to validate as its second argument and printed as the upper duration bound in the
  // rate/duration message; EngineLimitPrinted raises it to the largest uint64_t to show this.
  uint64_t limit = 30;
};

// Messages that several rows share, kept in one place so each row compares against the identical
// text.
constexpr const char* kTiers =
    "remote tiers require descending even dimensions, descending bitrate and common H.264 level 4";
constexpr const char* kNoHigh = "lower remote tiers require the explicit high profile";
constexpr const char* kHigh =
    "remote output requires explicit non-upscaled even dimensions and bitrate";
constexpr const char* kBounds =
    "probe dimensions must be even and within the experimental encoder's bounds";
constexpr const char* kRects =
    "probe rectangles must already fit the supplied output; layout policy belongs to the caller";
constexpr const char* kFixture = "invalid fixture model/font/attitude/text";
constexpr const char* kLevel =
    "the resize qualification profile requires H.264 level 4, at most 1080p30";

// Builds one remote tier object, as read by the remote_output, remote_mid_output and
// remote_low_output keys.
nlohmann::json profile(int width, int height, int kbps) {
  return {{"width", width}, {"height", height}, {"bitrate_kbps", kbps}};
}

// Lets gtest print the row's name instead of a dump of the struct's bytes when a case fails.
void PrintTo(const RuleCase& c, std::ostream* out) {
  *out << c.name;
}

// Each parameterised case gets its own fixture, so every row starts from a fresh folder and any
// files one row writes never reach another.
class ValidateRules : public testing::TestWithParam<RuleCase> {
 protected:
  SceneFixture fixture;
};

TEST_P(ValidateRules, FirstFailingRuleWins) {
  const RuleCase& c = GetParam();
  // The change applies to a freshly built document, so each row differs from a valid document only
  // in what its lambda touches.
  nlohmann::json document = c.assigned ? fixture.assigned_document() : fixture.files_document();
  c.change(document, fixture);
  // The document goes through dump and parse so it takes the same path as a real launch document.
  // A parse failure stops the case, because the table only tests validation rules.
  auto parsed = scene::parse(document.dump());
  ASSERT_TRUE(parsed) << parsed.error();
  auto valid = scene::validate(*parsed, c.limit);
  // An empty expected message means the changed document must pass every rule.
  if (std::string(c.expected).empty()) {
    EXPECT_TRUE(valid) << valid.error();
  } else {
    ASSERT_FALSE(valid);
    std::string expected = c.expected;
    // "{dir}" stands for the fixture folder with its separator. For example, "…absent: {dir}a.mp4"
    // becomes the fixture folder followed by a.mp4.
    if (auto at = expected.find("{dir}"); at != std::string::npos) {
      expected.replace(at, 5, fixture.path(""));
    }
    // A message ending in ": " is followed by a path or name that changes per run, so only its
    // prefix is compared.
    if (expected.ends_with(": ")) {  // the message ends with the offending path or name
      EXPECT_TRUE(valid.error().starts_with(expected)) << valid.error();
    } else {
      // Otherwise the whole message must match exactly, so a case that trips a later rule than
      // intended fails here.
      EXPECT_EQ(valid.error(), expected);
    }
  }
}

// Leaves the document as built; used by the rows that check that the untouched documents pass.
const Change kSame = [](nlohmann::json&, const SceneFixture&) {};

// The third argument names each generated test after its row, so row names must stay unique and
// usable as test names. Some rows pin the order of rules: GateBeforeBounds breaks both the
// software reason and the width, and only the reason is reported. MidWithoutLowEvenWithLevel and
// LowWithLevelButNoHigh show that a missing tier is reported even when the level is set.
// MissingMainFixtureNamedFirst shows that the main path is named before the pip path.
// RectOverflowsWithoutWrapping uses x = 2147483647 with width 1, whose sum does not fit in 32
// bits.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateRules,
    testing::Values(
        RuleCase{"ValidFiles", false, kSame, ""},
        RuleCase{"ValidAssigned", true, kSame, ""},
        RuleCase{"NvidiaPathPassesGate", false, [](auto& d, auto&) { d.erase("media_path"); }, ""},
        RuleCase{"VaNeeds128", false,
                 [](auto& d, auto&) { d["media_path"] = "va_gl"; d["height"] = 126; d["pip_rect"] = {0, 0, 2, 2}; d["model_rect"] = {0, 0, 2, 2}; d["logo_rect"] = {0, 0, 2, 2}; d["text_rect"] = {0, 0, 2, 2}; },
                 "VA probe requires dimensions of at least 128 pixels"},
        RuleCase{"AppleNeedsLauncherWiring", false, [](auto& d, auto&) { d["media_path"] = "apple_gl"; },
                 "apple_gl requires explicit windowless CGL launcher wiring"},
        RuleCase{"JetsonOnlyOnArm64", false, [](auto& d, auto&) { d["media_path"] = "jetson_gl"; },
                 "jetson_gl requires a native Linux ARM64 Jetson runtime"},
        RuleCase{"AmfOnlyOnWindows", false, [](auto& d, auto&) { d["media_path"] = "amd_amf_gl"; },
                 "AMF/QSV WGL profiles require a native Windows runtime"},
        RuleCase{"SoftwareNeedsReason", false, [](auto& d, auto&) { d.erase("software_reason"); },
                 "software mode requires an explicit bounded reason"},
        RuleCase{"SoftwareReasonBlank", false,
                 [](auto& d, auto&) { d["software_reason"] = " \t\u00a0"; },
                 "software mode requires an explicit bounded reason"},
        RuleCase{"SoftwareReasonTooLong", false,
                 [](auto& d, auto&) { d["software_reason"] = std::string(257, 'r'); },
                 "software mode requires an explicit bounded reason"},
        RuleCase{"GateBeforeBounds", false,
                 [](auto& d, auto&) { d.erase("software_reason"); d["width"] = 1281; },
                 "software mode requires an explicit bounded reason"},
        RuleCase{"MidWithoutLowEvenWithLevel", false,
                 [](auto& d, auto&) { d["remote_output"] = profile(1280, 720, 3000); d["remote_mid_output"] = profile(640, 360, 1000); d["h264_level"] = "4"; },
                 "mid remote tier requires the explicit low profile"},
        RuleCase{"LowWithoutHighNoLevel", false,
                 [](auto& d, auto&) { d["remote_low_output"] = profile(320, 180, 300); },
                 kNoHigh},
        RuleCase{"LowerTiersWithoutLevel", false,
                 [](auto& d, auto&) { d["remote_output"] = profile(1280, 720, 3000); d["remote_low_output"] = profile(320, 180, 300); },
                 kTiers},
        RuleCase{"LevelFourPointZeroWithLowerTiers", false,
                 [](auto& d, auto&) { d["remote_output"] = profile(1280, 720, 3000); d["remote_low_output"] = profile(320, 180, 300); d["h264_level"] = "4.0"; },
                 kTiers},
        RuleCase{"LevelFourPointZeroAlone", false, [](auto& d, auto&) { d["h264_level"] = "4.0"; }, kLevel},
        RuleCase{"LowComparedWithHighWhenNoMid", false,
                 [](auto& d, auto&) { d["remote_output"] = profile(1280, 720, 3000); d["remote_low_output"] = profile(320, 180, 300); d["h264_level"] = "4"; },
                 ""},
        RuleCase{"LowBitrateNotBelowHigh", false,
                 [](auto& d, auto&) { d["remote_output"] = profile(1280, 720, 3000); d["remote_low_output"] = profile(320, 180, 3000); d["h264_level"] = "4"; },
                 kTiers},
        RuleCase{"LowOddWidth", false,
                 [](auto& d, auto&) { d["remote_output"] = profile(1280, 720, 3000); d["remote_low_output"] = profile(321, 180, 300); d["h264_level"] = "4"; },
                 kTiers},
        RuleCase{"ThreeTiersDescending", false,
                 [](auto& d, auto&) { d["remote_output"] = profile(1280, 720, 3000); d["remote_mid_output"] = profile(640, 360, 1000); d["remote_low_output"] = profile(320, 180, 300); d["h264_level"] = "4"; },
                 ""},
        RuleCase{"LowWithLevelButNoHigh", false,
                 [](auto& d, auto&) { d["remote_low_output"] = profile(320, 180, 300); d["h264_level"] = "4"; },
                 kNoHigh},
        RuleCase{"AssignedBeyondLevel51", true,
                 [](auto& d, auto&) { d["width"] = 4096; d["height"] = 2304; d["fps"] = 60; },
                 "requested output exceeds native local H.264 Level 5.1 capability"},
        RuleCase{"HighUpscalesFilesOutput", false,
                 [](auto& d, auto&) { d["remote_output"] = profile(1920, 1080, 3000); }, kHigh},
        RuleCase{"HighLargerThanAssignedOutputPasses", true,
                 [](auto& d, auto&) { d["remote_output"] = profile(1920, 1080, 3000); }, ""},
        RuleCase{"HighOddHeight", false,
                 [](auto& d, auto&) { d["remote_output"] = profile(640, 361, 3000); }, kHigh},
        RuleCase{"LevelWithSixtyFps", false,
                 [](auto& d, auto&) { d["h264_level"] = "4"; d["fps"] = 60; }, kLevel},
        RuleCase{"OddWidth", false, [](auto& d, auto&) { d["width"] = 1281; }, kBounds},
        RuleCase{"TooWide", false, [](auto& d, auto&) { d["width"] = 4098; }, kBounds},
        RuleCase{"TooNarrow", false, [](auto& d, auto&) { d["width"] = 158; }, kBounds},
        RuleCase{"ZeroDurationForFiles", false, [](auto& d, auto&) { d["duration_seconds"] = 0; },
                 "invalid probe rate/bitrate; duration must be 1\u201330 seconds"},
        RuleCase{"DurationAboveLimit", false, [](auto& d, auto&) { d["duration_seconds"] = 31; },
                 "invalid probe rate/bitrate; duration must be 1\u201330 seconds"},
        RuleCase{"EngineLimitPrinted", false,
                 [](auto& d, auto&) { d["fps"] = 61; },
                 "invalid probe rate/bitrate; duration must be 1\u201318446744073709551615 seconds",
                 std::numeric_limits<uint64_t>::max()},
        RuleCase{"AssignedNeedsGeneration", true,
                 [](auto& d, auto&) { d.erase("runtime_generation"); },
                 "assigned runtime requires explicit runtime_generation"},
        RuleCase{"AssignedNeedsSnapshotDirectory", true,
                 [](auto& d, auto&) { d["snapshot_directory"] = nullptr; },
                 "assigned runtime requires an explicit snapshot_directory provider"},
        RuleCase{"VessorSameStreams", false,
                 [](auto& d, auto&) {
                   // Port 1 and the empty address list leave only the repeated stream id "a" to
                   // break the rule.
                   d["inputs"] = {{"kind", "vessor"}, {"host", "127.0.0.1"}, {"port", 1},
                                  {"main_stream_id", "a"}, {"pip_stream_id", "a"},
                                  {"local_host_addresses", nlohmann::json::array()}};
                 },
                 "a port and two distinct explicit Vessor stream identities are required"},
        RuleCase{"MissingPipFixture", false,
                 [](auto& d, auto& f) { d["inputs"]["pip_path"] = f.path("none.mp4"); },
                 "required offline H.264 MP4 fixture is absent: "},
        RuleCase{"MissingMainFixtureNamedFirst", false,
                 [](auto& d, auto& f) { d["inputs"]["main_path"] = f.path("a.mp4"); d["inputs"]["pip_path"] = f.path("b.mp4"); },
                 "required offline H.264 MP4 fixture is absent: {dir}a.mp4"},
        RuleCase{"FixtureIsAFolder", false,
                 [](auto& d, auto& f) { d["inputs"]["main_path"] = f.path(""); },
                 "required offline H.264 MP4 fixture is absent: "},
        RuleCase{"RectOverflowsWithoutWrapping", false,
                 [](auto& d, auto&) { d["text_rect"] = {2147483647, 0, 1, 1}; }, kRects},
        RuleCase{"RectPastBottom", false, [](auto& d, auto&) { d["pip_rect"] = {0, 700, 10, 21}; }, kRects},
        RuleCase{"LongQuaternion", false, [](auto& d, auto&) { d["quaternion"] = {0, 0, 0, 1.02}; }, kFixture},
        RuleCase{"NearlyUnitQuaternion", false, [](auto& d, auto&) { d["quaternion"] = {0, 0, 0, 1.005}; }, ""},
        RuleCase{"TextOf1025Bytes", false,
                 [](auto& d, auto&) { d["text"] = std::string(341, ' ') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9" + std::string(584, 'x'); },
                 kFixture},
        RuleCase{"FontTooLarge", false, [](auto& d, auto&) { d["font_size"] = 201; }, kFixture},
        RuleCase{"ZeroScale", false, [](auto& d, auto&) { d["model_scale"] = 0; }, kFixture},
        RuleCase{"ReferenceSiblingExists", false,
                 [](auto&, auto& f) {
                   // The document itself is untouched. Only a sibling of the sample path, named
                   // from its stem, is created.
                   std::filesystem::create_directories(f.path("out"));
                   // Once probe.reference.png exists, the sample path is refused even though
                   // out/probe.mp4 itself is still absent.
                   std::ofstream(f.path("out/probe.reference.png")) << "x";
                 },
                 "sample path already exists; choose a new disposable output"},
        RuleCase{"UnknownModelName", false, [](auto& d, auto&) { d["model_name"] = "qm5"; },
                 "unknown initial model name"},
        RuleCase{"ModelAssetKeyIsCaseSensitive", false,
                 [](auto& d, auto& f) { d["model_assets"] = {{"qm5", {{"path", f.path("model.fbx")}, {"scale", 1}}}}; },
                 "invalid supplied model asset: qm5"},
        RuleCase{"ModelAssetsCheckedInKeyOrder", false,
                 [](auto& d, auto& f) {
                   // nlohmann::json stores object keys sorted, so Navball comes before TarkVen.
                   // Navball's scale 0 is therefore reported, although TarkVen's path is missing.
                   d["model_assets"] = {{"TarkVen", {{"path", f.path("none.fbx")}, {"scale", 1}}},
                                        {"Navball", {{"path", f.path("model.fbx")}, {"scale", 0}}}};
                 },
                 "invalid supplied model asset: Navball"},
        RuleCase{"MissingLogoAfterFontAndModel", false,
                 [](auto& d, auto& f) { d["logo_path"] = f.path("none.png"); },
                 "required fixture asset is absent: "}),
    [](const auto& info) { return info.param.name; });

// The expected results fit the Level 5.1 limits of 36864 macroblocks per frame and 983040 per
// second. 4096×2304 is 256×144 = 36864 macroblocks; at 26 fps that is 958464 per second, at 27 it
// is 995328. 4112 is 257 macroblocks wide, giving 37008 per frame. A rate of 0 passes the rate
// check.
TEST(LocalH264Dimensions, Level51Boundaries) {
  EXPECT_TRUE(scene::local_h264_dimensions(4096, 2304, 26));
  EXPECT_FALSE(scene::local_h264_dimensions(4096, 2304, 27));
  EXPECT_TRUE(scene::local_h264_dimensions(4096, 2304, 0));
  EXPECT_EQ(scene::local_h264_dimensions(4112, 2304, 1).error(),
            "requested output exceeds native local H.264 Level 5.1 capability");
  EXPECT_EQ(scene::local_h264_dimensions(0, 720, 30).error(),
            "native local output dimensions must be positive");
}

}  // namespace
