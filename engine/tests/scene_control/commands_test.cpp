// The scene control commands in process, one SceneControl over the runtime's real shared
// records (scene state, overlay, slots holding samples, the capsfilters and the encoder
// element): revision gating and every refusal, in the order a parent would meet them. A
// test step stands in for the draw callback by marking the latest revision drawn.
#include <gtest/gtest.h>

#include <fstream>

#include "json/parse.hpp"
#include "media/media_path.hpp"
#include "pool/pool.hpp"
#include "scene/parse.hpp"
#include "scene_control/scene_control.hpp"

#include "../scene/scene_fixture.hpp"

namespace scene_control {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Font that start() writes into every scene document as font_path, so the overlay can be created
// from it.
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Builds a sample whose buffer is empty and whose caps carry only width and height; those sizes
// are what the source reports echo back, such as 1280 by 720 for "front".
gst::MiniRef<GstSample> frame(int width, int height) {
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_new_simple(
      "video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr));
  auto buffer = gst::MiniRef<GstBuffer>::adopt(gst_buffer_new());
  // The sample takes its own references to the buffer and caps, so the local references can drop
  // when the function returns.
  return gst::MiniRef<GstSample>::adopt(gst_sample_new(buffer.get(), caps.get(), nullptr, nullptr));
}

// A slot with the given generation and exactly one recorded frame, which is why the first commit
// reports frames 1 and hasFrame true for each source.
std::shared_ptr<input::Slot> fresh_slot(uint64_t generation, int width, int height) {
  auto slot = std::make_shared<input::Slot>();
  slot->generation = generation;
  auto displaced = input::record_frame(*slot, frame(width, height), input::Clock::now());
  return slot;
}

// gst_element_factory_make returns a floating reference; ref_sink turns it into an owned one
// before it is adopted.
gst::Ref<GstElement> element(const char* factory) {
  return gst::Ref<GstElement>::adopt(
      GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make(factory, nullptr))));
}

class Commands : public testing::Test {
 protected:
  // GStreamer must be initialised once before any caps, sample or element is made.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  // Builds the shared records from a scene document and hands them to one SceneControl; the
  // ASSERTs return early from start, leaving control_ empty.
  void start(Json document) {
    document["font_path"] = kFont;
    auto scene = scene::parse(document.dump());
    ASSERT_TRUE(scene) << scene.error();
    auto overlay = overlay::Overlay::create(*scene);
    ASSERT_TRUE(overlay) << overlay.error();
    Parts parts;
    parts.slots = std::make_shared<pool::SlotMap>();
    // Both slots hold generation 1, matching commit()'s inputGenerations; a commit naming "rear"
    // at generation 0 therefore finds no fresh frame.
    parts.slots->slots = {{"front", fresh_slot(1, 1280, 720)}, {"rear", fresh_slot(1, 640, 480)}};
    // The encoder's factory name comes from the scene's media path; for the files document the
    // status reports it as openh264enc.
    parts.output_encoder = element(std::string(media::encoder_element(scene->media_path)).c_str());
    ASSERT_TRUE(parts.output_encoder);
    parts.encode_timing = std::make_shared<cadence::EncodeTiming>();
    parts.overlay = std::make_shared<cadence::SharedOverlay>(std::move(*overlay));
    // The main slot holds one 320 by 240 frame and the PiP slot none, which is what scene.sources
    // reports for the two entries.
    parts.main_slot = fresh_slot(0, 320, 240);
    parts.pip_slot = std::make_shared<input::Slot>();
    parts.scene_state = std::make_shared<cadence::SceneState>(*scene);
    // Only an assigned scene starts with an empty assignment of its runtime generation; commits
    // and outputs of generation 3 pass the generation check, and 2 or 4 are stale.
    if (scene->assigned()) {
      parts.scene_state->current_assignment = composition::Assignment::empty(scene->runtime_generation);
      parts.scene_state->previous_assignment = parts.scene_state->current_assignment;
    }
    parts.scene_input = element("capsfilter");
    parts.scene_output = element("capsfilter");
    parts.duration_limit_seconds = 3600;
    // The test keeps its own pointers to the scene state and overlay, because parts is moved into
    // the control on the next line.
    state_ = parts.scene_state;
    overlay_ = parts.overlay;
    control_.emplace(std::move(parts));
  }

  // Args are dumped and re-read with the project's parser so the command receives the same value
  // type a parent's message yields; a failure becomes {"error": text} to compare with error().
  Json run(const std::string& name, const Json& args) {
    auto value = json::parse(args.dump());
    EXPECT_TRUE(value);
    auto result = control_->execute(name, *value);
    if (!result) return Json{{"error", result.error()}};
    return *result;
  }

  // What the draw callback records after drawing a frame of the latest revision.
  void draw() {
    // Takes the same mutex the commands use, then marks the current revision as drawn so the
    // render gate opens for the next change.
    std::lock_guard lock(state_->mutex);
    state_->rendered_revision = state_->revision;
  }

  // The caps both capsfilters hold.
  std::string caps_of(const gst::Ref<GstElement>& filter) {
    // g_object_get hands over a reference to the caps, so it is adopted and released here.
    GstCaps* raw = nullptr;
    g_object_get(filter.get(), "caps", &raw, nullptr);
    auto caps = gst::MiniRef<GstCaps>::adopt(raw);
    gst::CString text(gst_caps_to_string(caps.get()));
    return gst::to_string(text.get());
  }

  SceneFixture files_;
  std::shared_ptr<cadence::SceneState> state_;
  std::shared_ptr<cadence::SharedOverlay> overlay_;
  std::optional<SceneControl> control_;
};

// JSON merge patch semantics apply: a null value removes the key rather than setting it, and an
// array replaces the whole PiP list.
Json commit(uint64_t revision, Json changes = Json::object()) {
  Json args = {
      {"generation", 3},
      {"revision", revision},
      {"mainSourceId", "front"},
      {"pip", {{{"sourceId", "rear"}, {"position", {{"x", 0.7}, {"y", 0.05}, {"scale", 0.25}}}}}},
      {"mediaDemand", true},
      {"inputGenerations", {{"front", 1}, {"rear", 1}}}};
  args.merge_patch(changes);
  return args;
}

// maxBitrate is in bit/s; 4000000 ends up as bitrate_kbps 4000. This base has no mainSourceId, so
// patching it to null leaves it absent.
Json output(uint64_t revision, Json changes = Json::object()) {
  Json args = {{"width", 1920},
               {"height", 1080},
               {"maxBitrate", 4000000},
               {"generation", 3},
               {"revision", revision}};
  args.merge_patch(changes);
  return args;
}

// Scene update args at the given revision and size, with the swap flag set and the visibility keys
// left to their defaults.
Json update(uint64_t revision, int width, int height, Json changes = Json::object()) {
  Json args = {{"revision", revision},
               {"swap_sources", true},
               {"width", width},
               {"height", height},
               {"pip_rect", {900, 40, 320, 180}},
               {"model_rect", {20, 480, 220, 220}},
               {"logo_rect", {20, 20, 128, 64}},
               {"text_rect", {300, 600, 600, 100}},
               {"quaternion", {0, 0, 0, 1}}};
  args.merge_patch(changes);
  return args;
}

Json error(const std::string& text) {
  return Json{{"error", text}};
}

// Every refusal leaves the revision, the scene and the assignment as they were; each
// accepted change raises the revision and waits for its frame before the next.
TEST_F(Commands, RevisionGatingAndRefusalsOfAnAssignedRuntime) {
  // The steps run in order and share one state: revision 1 is committed, then 2, output raises it
  // to 3, and the scene update jumps to 9.
  start(files_.assigned_document());
  struct Step {
    const char* name;
    std::string command;
    Json args;
    Json expected;  // the whole result, or {"error": text}
    // Marks the latest revision drawn before the step's command, opening the gate that earlier
    // steps met.
    bool draw_first = false;
  };
  const std::string stale_output = "output configuration is stale";
  // Until revision 1 is drawn, commits, output changes and scene updates are all refused by the
  // render gate, whichever family made the change.
  const Step steps[] = {
      {"first commit",
       "composition.commit",
       commit(1),
       {{"applied", true},
        {"renderRevision", 1},
        {"sources",
         {{{"sourceId", "front"},
           {"generation", 1},
           {"hasFrame", true},
           {"frames", 1},
           {"frameAgeMs", 0},
           {"width", 1280},
           {"height", 720}},
          {{"sourceId", "rear"},
           {"generation", 1},
           {"hasFrame", true},
           {"frames", 1},
           {"frameAgeMs", 0},
           {"width", 640},
           {"height", 480}}}}}},
      {"second commit before its frame", "composition.commit", commit(2),
       error("previous composition has not rendered")},
      {"output before the frame", "output.configure", output(1, {{"mainSourceId", "front"}}),
       error("previous output configuration has not rendered")},
      {"scene update before the frame", "scene.update", update(5, 1280, 720),
       error("previous scene revision has not rendered")},
      {"same revision again", "composition.commit", commit(1),
       error("composition generation/revision is stale"), true},
      {"other generation", "composition.commit", commit(2, {{"generation", 4}}),
       error("composition generation/revision is stale")},
      {"PiP outside", "composition.commit",
       commit(2,
              {{"pip",
                {{{"sourceId", "rear"}, {"position", {{"x", 1.5}, {"y", 0}, {"scale", 0.25}}}}}}}),
       error("composition requires normalized PiP geometry")},
      {"source without a frame", "composition.commit",
       commit(2, {{"pip",
                   {{{"sourceId", "side"}, {"position", {{"x", 0}, {"y", 0}, {"scale", 0.25}}}}}}}),
       error("composition source has no fresh proven frame: \"side\"")},
      {"stale input generation", "composition.commit",
       commit(2, {{"inputGenerations", {{"front", 1}, {"rear", 0}}}}),
       error("composition source has no fresh proven frame: \"rear\"")},
      {"malformed", "composition.commit", commit(2, {{"mediaDemand", "yes"}}),
       error("invalid type: string \"yes\", expected a boolean at line 1 column 98")},
      {"no main source, no demand",
       "composition.commit",
       commit(2, {{"mainSourceId", nullptr}, {"mediaDemand", false}, {"pip", Json::array()}}),
       {{"applied", true}, {"renderRevision", 2}, {"sources", Json::array()}}},
      {"output for the old main source", "output.configure", output(2, {{"mainSourceId", "front"}}),
       error(stale_output), true},
      {"output for the old revision", "output.configure", output(1), error(stale_output)},
      {"output of another generation", "output.configure", output(2, {{"generation", 2}}),
       error(stale_output)},
      {"output beyond level 5.1", "output.configure",
       output(2, {{"width", 8192}, {"height", 8192}}),
       error("requested output exceeds native local H.264 Level 5.1 capability")},
      {"odd width before staleness", "output.configure", output(1, {{"width", 1281}}),
       error("output dimensions must be positive and even")},
      {"output accepted",
       "output.configure",
       output(2, {{"mainSourceId", nullptr}}),
       {{"height", 1080}, {"renderRevision", 3}, {"updated", true}, {"width", 1920}}},
      {"scene update below the revision",
       "scene.update",
       update(3, 1920, 1080),
       {{"ignored", true}, {"reason", "staleSceneRevision"}}},
      {"scene update before the resize is drawn", "scene.update", update(9, 1920, 1080),
       error("previous scene revision has not rendered")},
      {"scene update that resizes without a level", "scene.update", update(9, 1280, 720),
       error("resizing requires an explicit stable H.264 level"), true},
      {"scene update missing its size", "scene.update",
       [] {
         // Without width the parse fails; only the "missing field" prefix is compared below, so
         // the rest of the message is not pinned.
         Json args = update(9, 1920, 1080);
         args.erase("width");
         args.erase("quaternion");
         return args;
       }(),
       error("missing field `width`")},
      {"scene update with an unknown key", "scene.update", update(9, 1920, 1080, {{"zoom", 2}}),
       error("unknown field `zoom`, expected one of `revision`, `swap_sources`, `width`, `height`, "
             "`pip_rect`, `pip_visible`, `main_visible`, `model_rect`, `logo_rect`, `text_rect`, "
             "`quaternion` at line 1 column 205")},
      {"scene update accepted",
       "scene.update",
       update(9, 1920, 1080, {{"pip_visible", false}}),
       {{"accepted", true}, {"revision", 9}}},
      {"revision a frame cannot carry", "scene.update", update(18446744073709551615u, 1920, 1080),
       error("scene revision must be below 18446744073709551615"), true},
  };
  // Each step is checked against the revision, assignment and width read just before it, so a
  // refusal that changed anything fails the test.
  for (const auto& step : steps) {
    // Drawing happens before the snapshot, so the step's own baseline already counts the drawn
    // revision.
    if (step.draw_first) draw();
    uint64_t revision = 0;
    std::optional<composition::Assignment> assignment;
    int32_t width = 0;
    {
      std::lock_guard lock(state_->mutex);
      revision = state_->revision;
      assignment = state_->current_assignment;
      width = state_->current.width;
    }
    Json result = run(step.command, step.args);
    // Frame ages depend on the machine's speed; everything else is exact.
    if (result.contains("sources")) {
      for (auto& source : result["sources"]) {
        EXPECT_LT(source["frameAgeMs"].get<int64_t>(), 10000) << step.name;
        source["frameAgeMs"] = 0;
      }
    }
    if (step.expected.contains("error") &&
        step.expected["error"].get<std::string>().starts_with("missing field")) {
      ASSERT_TRUE(result.contains("error")) << step.name << ": " << result;
      EXPECT_TRUE(
          result["error"].get<std::string>().starts_with(step.expected["error"].get<std::string>()))
          << step.name << ": " << result;
    } else {
      EXPECT_EQ(result, step.expected) << step.name;
    }
    // Ignored updates are held to the same rule as refusals: revision, assignment and width stay
    // untouched.
    if (result.contains("error") || result.contains("ignored")) {
      std::lock_guard lock(state_->mutex);
      EXPECT_EQ(state_->revision, revision) << step.name;
      EXPECT_EQ(state_->current_assignment, assignment) << step.name;
      EXPECT_EQ(state_->current.width, width) << step.name;
    }
  }

  // The accepted changes as the draw callback and the status reports see them.
  std::lock_guard lock(state_->mutex);
  // Revision 9 comes from the last accepted scene update; the max-value revision after it was
  // refused.
  EXPECT_EQ(state_->revision, 9u);
  EXPECT_TRUE(state_->swap_sources);
  EXPECT_FALSE(state_->current.pip_visible);
  EXPECT_TRUE(state_->current.main_visible);  // the scene update's own (default) value
  EXPECT_EQ(state_->current.width, 1920);
  EXPECT_EQ(state_->current.bitrate_kbps, 4000u);
  EXPECT_EQ(state_->previous.width, 1920);  // the scene update made the resized scene previous
  ASSERT_TRUE(state_->previous_assignment);
  // The scene update at revision 9 left the previous assignment at the one the output change
  // copied, revision 2.
  EXPECT_EQ(state_->previous_assignment->revision, 2u);  // copied by the output change only
}

// With no change made yet the revision is 0, so output(0) is current and is accepted as
// renderRevision 1.
TEST_F(Commands, OutputChangeResizesEncoderOverlayAndCaps) {
  start(files_.assigned_document());
  ASSERT_EQ(run("output.configure",
                output(0, {{"width", 640}, {"height", 360}, {"maxBitrate", 1500000}})),
            (Json{{"height", 360}, {"renderRevision", 1}, {"updated", true}, {"width", 640}}));
  guint bitrate = 0;
  guint max_bitrate = 0;
  // The encoder gets both bitrate and max-bitrate set to the requested maximum, 1500000.
  g_object_get(control_->parts().output_encoder.get(), "bitrate", &bitrate, "max-bitrate",
               &max_bitrate, nullptr);
  EXPECT_EQ(bitrate, 1500000u);  // openh264enc counts bit/s
  EXPECT_EQ(max_bitrate, 1500000u);
  {
    std::lock_guard lock(overlay_->mutex);
    EXPECT_EQ(overlay_->overlay.width(), 640);
    EXPECT_EQ(overlay_->overlay.height(), 360);
  }
  // Both capsfilters receive the same GL RGBA caps at the new size and the scene's 30/1 rate.
  const std::string expected =
      "video/x-raw(memory:GLMemory), format=(string)RGBA, texture-target=(string)2D, "
      "width=(int)640, height=(int)360, framerate=(fraction)30/1";
  EXPECT_EQ(caps_of(control_->parts().scene_input), expected);
  EXPECT_EQ(caps_of(control_->parts().scene_output), expected);
  std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->previous.width, 1280);  // frames still drawn at the old size use this
  EXPECT_EQ(state_->current.width, 640);
}

// A parent's scene update may take the revision to the largest one a frame can carry; the
// changes that add one to it are refused rather than stamping frames with the clock's "none".
TEST_F(Commands, RevisionsStayBelowTheClocksNone) {
  start(files_.assigned_document());
  // 18446744073709551614 is one below the unsigned 64-bit maximum, the largest revision the scene
  // update accepts.
  ASSERT_EQ(run("scene.update", update(18446744073709551614u, 1280, 720)),
            (Json{{"accepted", true}, {"revision", 18446744073709551614u}}));
  // Drawing first opens the render gate, so the refusals below come from the revision limit, not
  // from an undrawn frame.
  draw();
  const std::string refused = "render revision cannot grow beyond 18446744073709551614";
  EXPECT_EQ(run("composition.commit", commit(1)), error(refused));
  EXPECT_EQ(run("output.configure", output(0)), error(refused));
  std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->revision, 18446744073709551614u);
  // The refused output change left the width at the scene's 1280.
  EXPECT_EQ(state_->current.width, 1280);
}

TEST_F(Commands, FamiliesWithoutTheirHandler) {
  // The files document has no assigned runtime, and these Parts hold no snapshot provider or input
  // pool, so every command here is refused.
  start(files_.files_document());
  struct Case {
    std::string command;
    Json args;
    std::string expected;
  };
  // Errors are matched by prefix; a malformed argument is reported before the absent runtime, as
  // with the float width and the empty commit.
  const Case cases[] = {
      {"composition.commit", commit(1), "generic assignment requires assigned-input runtime"},
      {"composition.commit", Json::object(), "missing field `generation`"},
      {"composition.status", Json::object(), "generic assignment runtime is absent"},
      {"output.configure", output(0), "generic output runtime is absent"},
      {"output.configure", output(0, {{"width", 1280.0}}), "output requires width"},
      {"snapshot.capture",
       {{"captureId", 1}},
       "native snapshot directory/provider is not composed"},
      {"snapshot.status", Json::object(), "native snapshot provider is not composed"},
      {"snapshot.release", Json::object(), "native snapshot provider is not composed"},
      {"input.status", Json::object(), "native input pool is not composed"},
      {"overlay.unknown", Json::object(), "unknown native overlay command"},
      {"scene.unknown", Json::object(), "unknown scene probe command"},
      {"output.status", Json::object(), "unknown scene probe command"},
      {"composition.clear", Json::object(), "unknown scene probe command"},
      {"snapshot.list", Json::object(), "unknown scene probe command"},
      {"scenery", Json::object(), "unknown scene probe command"},
  };
  for (const auto& c : cases) {
    const Json result = run(c.command, c.args);
    ASSERT_TRUE(result.contains("error")) << c.command << ": " << result;
    EXPECT_TRUE(result["error"].get<std::string>().starts_with(c.expected))
        << c.command << ": " << result["error"];
  }
}

TEST_F(Commands, StatusAndSources) {
  // The status reflects the untouched files scene at revision 0, with no frames encoded or output
  // yet, so the frame ages are null.
  start(files_.files_document());
  const Json status = run("scene.status", Json::object());
  EXPECT_EQ(status["revision"], 0);
  EXPECT_EQ(status["width"], 1280);
  EXPECT_EQ(status["mediaPath"], "openh264enc");
  EXPECT_EQ(status["encoderImplementation"], "openh264enc");
  EXPECT_EQ(status["softwareReason"], "no GPU on this machine");
  EXPECT_TRUE(status["encodedFrameAgeMs"].is_null());
  EXPECT_TRUE(status["outputFrameAgeMs"].is_null());
  EXPECT_TRUE(status["device"].is_null());
  EXPECT_TRUE(status["encoderAdapterLuid"].is_null());
  // Pinning the key count at 19 makes any added or dropped status field fail this test.
  EXPECT_EQ(status.size(), 19u) << status;

  const Json sources = run("scene.sources", Json::object());
  // The entries follow the main slot then the PiP slot, as filled in start(), with no source ids.
  EXPECT_EQ(sources,
            Json::array({{{"frames", 1}, {"hasFrame", true}, {"height", 240}, {"width", 320}},
                         {{"frames", 0}, {"hasFrame", false}, {"height", 0}, {"width", 0}}}));
}

}  // namespace
}  // namespace scene_control
