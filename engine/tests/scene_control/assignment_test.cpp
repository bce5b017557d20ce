// Composition assignments: reading the document, the checks of a commit, the per-source
// snapshot over real slots holding real samples, and where a picture-in-picture lands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "composition/assignment.hpp"
#include "json/parse.hpp"

namespace composition {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Builds an RGBA sample of the given size with a 16-byte buffer. Only the size in the caps is read
// by the code under test. gst_sample_new takes its own references, so the local caps and buffer
// handles may drop theirs at the end of scope.
gst::MiniRef<GstSample> frame(int width, int height) {
  auto caps = gst::MiniRef<GstCaps>::adopt(
      gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", "width", G_TYPE_INT,
                          width, "height", G_TYPE_INT, height, nullptr));
  auto buffer = gst::MiniRef<GstBuffer>::adopt(gst_buffer_new_allocate(nullptr, 16, nullptr));
  return gst::MiniRef<GstSample>::adopt(gst_sample_new(buffer.get(), caps.get(), nullptr, nullptr));
}

::json::Value parsed(const json& document) {
  // On a parse failure the test is marked failed and an empty Value is returned, so the caller
  // still reaches Assignment::parse.
  auto value = ::json::parse(document.dump());
  EXPECT_TRUE(value.has_value());
  return value ? *value : ::json::Value{};
}

// The base document has generation 4 and revision 1, and its input generations, front 2 and rear
// 3, match the slots built below.
json document(json changes = json::object()) {
  json base = {
      {"generation", 4},
      {"revision", 1},
      {"mainSourceId", "front"},
      {"pip", {{{"sourceId", "rear"}, {"position", {{"x", 0.7}, {"y", 0.05}, {"scale", 0.25}}}}}},
      {"mediaDemand", true},
      {"inputGenerations", {{"front", 2}, {"rear", 3}}}};
  // merge_patch replaces arrays such as pip as a whole and merges objects key by key. For example,
  // {"inputGenerations":{"front":-2}} changes front and keeps rear at 3.
  base.merge_patch(changes);
  return base;
}

class Assignments : public testing::Test {
 protected:
  // Runs once for the whole suite, before any test builds caps or samples.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  // A slot of `generation` whose last frame (of w × h) arrived `age` before `now_`.
  std::shared_ptr<input::Slot> slot(uint64_t generation, int w, int h,
                                    std::chrono::milliseconds age, uint64_t frames = 5) {
    auto made = std::make_shared<input::Slot>();
    made->generation = generation;
    made->sample = frame(w, h);
    // The age is measured from now_, so ages in expected results come out exact.
    made->last_frame_at = now_ - age;
    made->frames = frames;
    return made;
  }

  // Fixed once per test and passed to every validate and snapshot call, so frame ages do not drift
  // while a test runs.
  input::Clock::time_point now_ = input::Clock::now();
};

TEST_F(Assignments, ParsesWritesAndRefusesMalformedDocuments) {
  auto read = Assignment::parse(parsed(document()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->main_source_id, "front");
  ASSERT_EQ(read->pip.size(), 1u);
  EXPECT_EQ(read->pip[0].position, (Position{0.7, 0.05, 0.25}));
  // Writing the parsed assignment back must reproduce the same document.
  EXPECT_EQ(read->to_json(), document());

  json absent_main = document();
  absent_main.erase("mainSourceId");
  auto without = Assignment::parse(parsed(absent_main));
  ASSERT_TRUE(without) << without.error();
  // An absent main source id reads as an empty value and is written back as null.
  EXPECT_FALSE(without->main_source_id);
  EXPECT_TRUE(without->to_json()["mainSourceId"].is_null());

  struct Case {
    const char* name;
    json args;
    const char* message_part;
  };
  json missing_pip = document();
  missing_pip.erase("pip");
  // Each malformed document must be refused with a message containing the part named in the row,
  // such as the offending key or value.
  const Case cases[] = {
      {"unknown key", document({{"extra", 1}}), "extra"},
      {"missing pip", missing_pip, "pip"},
      {"negative generation", document({{"generation", -1}}), "integer `-1`, expected u64"},
      {"generation as text", document({{"generation", "4"}}), "string \"4\", expected u64"},
      {"main source a number", document({{"mainSourceId", 7}}), "expected a string"},
      {"input generation negative", document({{"inputGenerations", {{"front", -2}}}}), "-2"},
      {"position without scale",
       document({{"pip", {{{"sourceId", "rear"}, {"position", {{"x", 0}, {"y", 0}}}}}}}), "scale"},
      {"not an object", json::array(), "Assignment"},
  };
  for (const auto& c : cases) {
    auto result = Assignment::parse(parsed(c.args));
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.message_part), std::string::npos)
        << c.name << ": " << result.error();
  }
}

TEST_F(Assignments, ValidationRefusesInItsOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both slots are fresh, 10 ms old, and of the generations the document names, so only the
  // changed field decides each row.
  Slots slots = {{"front", slot(2, 1280, 720, 10ms)}, {"rear", slot(3, 640, 480, 10ms)}};
  auto pip_at = [](double x, double y, double scale) {
    return json{
        {"pip", {{{"sourceId", "rear"}, {"position", {{"x", x}, {"y", y}, {"scale", scale}}}}}}};
  };
  struct Case {
    const char* name;
    json changes;
    uint64_t applied;
    std::string expected;  // empty: accepted
  };
  const std::string stale = "composition generation/revision is stale";
  const std::string distinct = "composition requires distinct explicit source identities";
  const std::string geometry = "composition requires normalized PiP geometry";
  // Staleness is checked before duplicate ids, and duplicate ids before geometry. Revision 1
  // passes against applied 0, but revision 3 against applied 3 is stale, so the revision must
  // exceed the applied one. An x of 1 with scale 0.25 is accepted.
  const Case cases[] = {
      {"accepted", json::object(), 0, ""},
      {"other generation", {{"generation", 5}}, 0, stale},
      {"revision equal to the applied one", {{"revision", 3}}, 3, stale},
      {"stale beats duplicate ids", {{"generation", 5}, {"mainSourceId", "rear"}}, 0, stale},
      {"PiP repeats the main source", {{"mainSourceId", "rear"}}, 0, distinct},
      {"empty main id", {{"mainSourceId", ""}}, 0, distinct},
      {"two PiPs of one id",
       {{"pip",
         {{{"sourceId", "rear"}, {"position", {{"x", 0}, {"y", 0}, {"scale", 0.2}}}},
          {{"sourceId", "rear"}, {"position", {{"x", 0.5}, {"y", 0}, {"scale", 0.2}}}}}}},
       0,
       distinct},
      {"scale 0", pip_at(0, 0, 0), 0, geometry},
      {"negative x", pip_at(-0.1, 0, 0.2), 0, geometry},
      {"x 1.5", pip_at(1.5, 0, 0.2), 0, geometry},
      {"scale above 1", pip_at(0, 0, 1.01), 0, geometry},
      {"x 1 with scale 0.25", pip_at(1, 0, 0.25), 0, ""},
      {"duplicates before geometry",
       {{"mainSourceId", "rear"}, {"pip", pip_at(2, 0, 0)["pip"]}},
       0,
       distinct},
  };
  for (const auto& c : cases) {
    auto assignment = Assignment::parse(parsed(document(c.changes)));
    ASSERT_TRUE(assignment) << c.name << ": " << assignment.error();
    // The 4 is the current generation, matching the document's generation unless a row changes it.
    auto valid = assignment->validate_locked(slots, 4, c.applied, now_);
    EXPECT_EQ(valid ? std::string() : valid.error(), c.expected) << c.name;
  }
  // A NaN cannot be written in JSON; it reaches the check from a document built in memory.
  auto assignment = Assignment::parse(parsed(document()));
  ASSERT_TRUE(assignment);
  // Set after parsing, since only a value built in memory can be NaN.
  assignment->pip[0].position.y = nan;
  auto valid = assignment->validate_locked(slots, 4, 0, now_);
  EXPECT_EQ(valid ? std::string() : valid.error(), geometry);
}

TEST_F(Assignments, MediaDemandRequiresAFreshFrameFromEverySource) {
  // Aged 600 ms against a 500 ms freeze budget, so it counts as frozen.
  auto continuous = slot(3, 640, 480, 600ms);
  continuous->continuous = true;
  continuous->freeze_budget = 500ms;
  // Aged exactly its budget. The rows show this still counts as fresh, so the comparison is
  // inclusive.
  auto at_budget = slot(3, 640, 480, 500ms);
  at_budget->continuous = true;
  at_budget->freeze_budget = 500ms;
  // Only 10 ms old, yet its failed flag alone must refuse it.
  auto failed = slot(3, 640, 480, 10ms);
  failed->failed = true;
  struct Case {
    const char* name;
    Slots slots;
    json changes;
    std::string expected;
  };
  const Case cases[] = {
      {"both fresh",
       {{"front", slot(2, 1280, 720, 10ms)}, {"rear", slot(3, 640, 480, 10ms)}},
       json::object(),
       ""},
      {"PiP slot missing",
       {{"front", slot(2, 1280, 720, 10ms)}},
       json::object(),
       "composition source has no fresh proven frame: \"rear\""},
      {"main of another generation",
       {{"front", slot(1, 1280, 720, 10ms)}, {"rear", slot(3, 640, 480, 10ms)}},
       json::object(),
       "composition source has no fresh proven frame: \"front\""},
      {"continuous source past its freeze budget",
       {{"front", slot(2, 1280, 720, 10ms)}, {"rear", continuous}},
       json::object(),
       "composition source has no fresh proven frame: \"rear\""},
      {"continuous source exactly at its freeze budget",
       {{"front", slot(2, 1280, 720, 10ms)}, {"rear", at_budget}},
       json::object(),
       ""},
      {"failed source",
       {{"front", slot(2, 1280, 720, 10ms)}, {"rear", failed}},
       json::object(),
       "composition source has no fresh proven frame: \"rear\""},
      {"no demand: nothing needs a frame", {}, {{"mediaDemand", false}}, ""},
  };
  for (const auto& c : cases) {
    auto assignment = Assignment::parse(parsed(document(c.changes)));
    ASSERT_TRUE(assignment) << c.name;
    auto valid = assignment->validate_locked(c.slots, 4, 0, now_);
    EXPECT_EQ(valid ? std::string() : valid.error(), c.expected) << c.name;
  }
}

TEST_F(Assignments, SnapshotReportsEverySourceAndTakesOnlyUsableFrames) {
  // Generation 9 does not match rear's input generation 3, and its 40 frames must not be reported.
  auto other_generation = slot(9, 320, 240, 1500ms, 40);
  Slots slots = {{"front", slot(2, 1280, 720, 20ms, 12)}, {"rear", other_generation}};
  auto assignment = Assignment::parse(parsed(
      document({{"pip",
                 {{{"sourceId", "rear"}, {"position", {{"x", 0.1}, {"y", 0.2}, {"scale", 0.3}}}},
                  {{"sourceId", "side"}, {"position", {{"x", 0}, {"y", 0}, {"scale", 0.2}}}}}},
                {"inputGenerations", {{"front", 2}, {"rear", 3}}}})));
  ASSERT_TRUE(assignment) << assignment.error();
  // Reports every assigned source in order, main first, then each PiP, including one with no slot.
  auto taken = assignment->snapshot_locked(slots, now_);
  const json expected = json::array({{{"sourceId", "front"},
                                      {"generation", 2},
                                      {"hasFrame", true},
                                      {"frames", 12},
                                      {"frameAgeMs", 20},
                                      {"width", 1280},
                                      {"height", 720}},
                                     // another generation: nothing of the slot but its frame age
                                     {{"sourceId", "rear"},
                                      {"generation", 3},
                                      {"hasFrame", false},
                                      {"frames", 0},
                                      {"frameAgeMs", 1500},
                                      {"width", 0},
                                      {"height", 0}},
                                     // no slot, no input generation
                                     {{"sourceId", "side"},
                                      {"generation", nullptr},
                                      {"hasFrame", false},
                                      {"frames", 0},
                                      {"frameAgeMs", nullptr},
                                      {"width", 0},
                                      {"height", 0}}});
  // For rear, the generation comes from the document (3), not from the slot (9), and only the
  // frame age of the slot is kept.
  EXPECT_EQ(taken.sources, expected);
  EXPECT_TRUE(taken.main_sample);
  // The main frame number is the slot's frame count, 12.
  EXPECT_EQ(taken.main_frame_number, 12u);
  // No PiP qualifies here: rear has another generation and side has no slot.
  EXPECT_TRUE(taken.pips.empty());

  // With the rear slot of the right generation its frame joins the PiP list.
  slots["rear"] = slot(3, 640, 480, 5ms);
  taken = assignment->snapshot_locked(slots, now_);
  ASSERT_EQ(taken.pips.size(), 1u);
  EXPECT_EQ(taken.pips[0].source_id, "rear");
  EXPECT_EQ(taken.pips[0].position, (Position{0.1, 0.2, 0.3}));
  EXPECT_EQ(taken.pips[0].width, 640u);
  EXPECT_EQ(taken.pips[0].height, 480u);
  // The PiP holds the very sample object of the slot, not a copy.
  EXPECT_EQ(taken.pips[0].sample.get(), slots["rear"]->sample.get());

  // Without media demand no sample is taken and nobody has a frame; sizes are still read.
  assignment->media_demand = false;
  taken = assignment->snapshot_locked(slots, now_);
  EXPECT_FALSE(taken.main_sample);
  EXPECT_EQ(taken.main_frame_number, 0u);
  EXPECT_TRUE(taken.pips.empty());
  for (const auto& source : taken.sources) EXPECT_EQ(source["hasFrame"], false) << source;
  EXPECT_EQ(taken.sources[0]["width"], 1280);
}

// The expected rectangles fit width = scale × W, height = width × h / w capped at H, then x and y
// clamped to keep the rectangle on the output. The quarter case gives 0.25 × 1920 = 480 and 480 ×
// 720 / 1280 = 270. In the tall case, 0.9 × 1920 = 1728 and the height is capped at 1080, so x =
// 960 is clamped to 1920 − 1728 = 192. An unknown size fills H. The tiny scale rounds up to one
// pixel.
TEST(PipPlacement, RectanglesOnTheOutput) {
  struct Case {
    const char* name;
    Position position;
    uint32_t w, h;
    int32_t W, H;
    scene::Rect expected;
  };
  const Case cases[] = {
      {"quarter of 1080p from 720p", {0, 0, 0.25}, 1280, 720, 1920, 1080, {0, 0, 480, 270}},
      {"flush with the right edge", {1, 0, 0.25}, 1280, 720, 1920, 1080, {1440, 0, 480, 270}},
      {"bottom right clamps both", {0.9, 0.95, 0.25}, 1280, 720, 1920, 1080, {1440, 810, 480, 270}},
      {"tall source limited to the output height",
       {0.5, 0.5, 0.9},
       480,
       1280,
       1920,
       1080,
       {192, 0, 1728, 1080}},
      {"unknown source size fills the height", {0.1, 0.2, 0.5}, 0, 0, 640, 480, {64, 0, 320, 480}},
      {"half rounds away from zero", {0.5, 0.5, 0.5}, 2, 1, 5, 5, {2, 3, 3, 1}},
      {"tiny scale keeps one pixel", {0, 0, 0.0001}, 1280, 720, 320, 240, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    // Row names are printed so a failing placement can be found in the table.
    EXPECT_EQ(place_pip(c.position, c.w, c.h, c.W, c.H), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace composition
