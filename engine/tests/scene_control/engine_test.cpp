// The scene control of running engines driven over their control channel like the parent
// drives them: an assigned-input engine (no cameras: the placeholder is the main source)
// whose composition and output size change while it encodes, and a publishing probe over
// "files" inputs whose scene update resizes the composed stream.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <thread>

#include "../publish/engine_process.hpp"
#include "assets/file.hpp"
#include "assets/image.hpp"
#include "support.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kGeneration = 7;

Json outcome(Json response) {
  if (!response.is_object()) return "no response";
  response.erase("id");
  response.erase("type");
  return response;
}
Json ok(Json result) {
  return {{"success", true}, {"result", std::move(result)}};
}
Json failed(const std::string& error) {
  return {{"success", false}, {"error", error}};
}

// White main video and a green picture-in-picture, each ten seconds long; a red logo.
class Files {
 public:
  Files() {
    gst_init(nullptr, nullptr);
    fs::create_directories(shots());
    mp4("main.mp4", "white");
    mp4("pip.mp4", "green");
    auto logo = support::launch(
        "videotestsrc num-buffers=1 pattern=red ! video/x-raw,width=32,height=24 ! pngenc ! "
        "filesink location=\"" +
        (folder_.path() / "logo.png").string() + "\"");
    EXPECT_EQ(support::play_to_end(logo.get()), "");
  }

  fs::path shots() const { return folder_.path() / "shots"; }
  const fs::path& folder() const { return folder_.path(); }

  fs::path scene(const std::string& name, Json changes) const {
    Json document = {{"media_path", "software_gl"},
                     {"software_reason", "tests run without a GPU"},
                     {"inputs",
                      {{"kind", "files"},
                       {"main_path", folder_.path() / "main.mp4"},
                       {"pip_path", folder_.path() / "pip.mp4"}}},
                     {"width", 320},
                     {"height", 240},
                     {"fps", 30},
                     {"bitrate_kbps", 1500},
                     {"duration_seconds", 120},
                     {"model_path", "/usr/share/assimp/models/FBX/box.fbx"},
                     {"model_scale", 400.0},
                     {"quaternion", {0.0, 0.0, 0.0, 1.0}},
                     {"font_path", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
                     {"font_size", 20.0},
                     {"text", "scene"},
                     {"logo_path", folder_.path() / "logo.png"},
                     {"pip_rect", {200, 140, 100, 80}},
                     {"model_rect", {120, 20, 80, 80}},
                     {"logo_rect", {240, 20, 32, 24}},
                     {"text_rect", {10, 190, 120, 40}},
                     {"sample_path", folder_.path() / "sample.png"},
                     {"runtime_generation", kGeneration},
                     {"snapshot_directory", shots()}};
    document.merge_patch(changes);
    const auto path = folder_.path() / name;
    std::ofstream(path, std::ios::trunc) << document.dump();
    return path;
  }

 private:
  void mp4(const std::string& name, const std::string& pattern) {
    auto pipeline = support::launch(
        "videotestsrc num-buffers=300 pattern=" + pattern +
        " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! openh264enc ! "
        "h264parse ! mp4mux ! filesink location=\"" +
        (folder_.path() / name).string() + "\"");
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(support::play_to_end(pipeline.get()), "");
  }

  support::TempDir folder_;
};

// The scene status once `done` holds for it (null after about 20 s).
Json status_when(EngineProcess& engine, const std::function<bool(const Json&)>& done) {
  for (int i = 0; i < 400; ++i) {
    const Json answer = engine.call("scene.status", Json::object());
    if (answer.value("success", false) && done(answer["result"])) return answer["result"];
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// A snapshot of the next drawn frame, decoded.
std::optional<assets::Image> snapshot(EngineProcess& engine, const fs::path& shots, uint64_t id) {
  const Json accepted = engine.call("snapshot.capture", {{"captureId", id}, {"quality", 95}});
  EXPECT_EQ(outcome(accepted), ok({{"accepted", true}, {"captureId", id}})) << accepted;
  for (int i = 0; i < 400; ++i) {
    const Json answer = engine.call("snapshot.status", {{"captureId", id}});
    const Json& status = answer["result"];
    if (status.value("ready", false)) {
      const auto bytes =
          assets::read_file(fs::canonical(shots) / status["path"].get<std::string>());
      if (!bytes) return std::nullopt;
      auto image = assets::decode_jpeg(*bytes);
      if (!image) return std::nullopt;
      return std::move(*image);
    }
    if (!answer.value("success", false) || status.contains("failed")) {
      ADD_FAILURE() << answer;
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

testing::AssertionResult near(const assets::Image& image, uint32_t x, uint32_t y,
                              std::array<int, 3> expected) {
  const uint8_t* p = image.at(x, y);
  for (int i = 0; i < 3; ++i) {
    if (std::abs(p[i] - expected[i]) > 24) {
      return testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << int(p[0])
                                         << "," << int(p[1]) << "," << int(p[2]);
    }
  }
  return testing::AssertionSuccess();
}

// An engine with assigned inputs and no camera: compositions, gating and the output size.
TEST(SceneControlEngine, AssignedCompositionAndOutputChange) {
  Files files;
  const auto scene =
      files.scene("engine.json", {{"inputs", {{"kind", "assigned"}}}, {"duration_seconds", 0}});
  EngineProcess engine(ZELTRANE_BINARY, {"--engine", scene.string()}, files.folder() / "err.txt");
  ASSERT_TRUE(engine.event("mediaReady")) << engine.err();

  // Two commits in one write run in one tick: the second meets the gate.
  const Json empty = {{"generation", kGeneration}, {"revision", 1},
                      {"mainSourceId", nullptr},   {"pip", Json::array()},
                      {"mediaDemand", false},      {"inputGenerations", Json::object()}};
  Json next = empty;
  next["revision"] = 2;
  engine.write_raw(
      Json{{"id", 900}, {"command", "composition.commit"}, {"args", empty}}.dump() + "\n" +
      Json{{"id", 901}, {"command", "composition.commit"}, {"args", next}}.dump() + "\n");
  EXPECT_EQ(outcome(*engine.response(900)),
            ok({{"applied", true}, {"renderRevision", 1}, {"sources", Json::array()}}));
  EXPECT_EQ(outcome(*engine.response(901)), failed("previous composition has not rendered"));

  // A camera the pool never opened cannot be demanded.
  Json missing = next;
  missing["mainSourceId"] = "front";
  missing["mediaDemand"] = true;
  ASSERT_FALSE(
      status_when(engine, [](const Json& s) { return s["renderedRevision"] == 1; }).is_null())
      << engine.err();
  EXPECT_EQ(outcome(engine.call("composition.commit", missing)),
            failed("composition source has no fresh proven frame: \"front\""));

  // Without a main source the placeholder's black fills the frame under the logo.
  auto black = snapshot(engine, files.shots(), 1);
  ASSERT_TRUE(black);
  EXPECT_EQ(black->width, 320u);
  EXPECT_TRUE(near(*black, 5, 5, {0, 0, 0}));
  EXPECT_TRUE(near(*black, 160, 200, {0, 0, 0}));
  EXPECT_TRUE(near(*black, 256, 32, {255, 0, 0}));

  const Json before = engine.call("scene.status", Json::object())["result"];
  const Json resized = engine.call("output.configure", {{"width", 640},
                                                        {"height", 360},
                                                        {"maxBitrate", 1000000},
                                                        {"generation", kGeneration},
                                                        {"revision", 1},
                                                        {"mainSourceId", nullptr}});
  EXPECT_EQ(outcome(resized),
            ok({{"height", 360}, {"renderRevision", 2}, {"updated", true}, {"width", 640}}));
  const Json after = status_when(engine, [&](const Json& s) {
    // The placeholder's frame is resubmitted once a second: a few frames show the stream
    // goes on at the new size.
    return s["renderedRevision"] == 2 && s["renderedWidth"] == 640 &&
           s["framesEncoded"].get<uint64_t>() > before["framesEncoded"].get<uint64_t>() + 2;
  });
  ASSERT_FALSE(after.is_null()) << engine.call("scene.status", Json::object()) << engine.err();
  EXPECT_EQ(after["width"], 640);
  EXPECT_EQ(after["renderedHeight"], 360);

  auto large = snapshot(engine, files.shots(), 2);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->width, 640u);
  EXPECT_EQ(large->height, 360u);

  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  // The encoder's own output caps at the end of the run follow the new size.
  EXPECT_NE(engine.err().find("encoded output: video/x-h264"), std::string::npos) << engine.err();
  EXPECT_NE(engine.err().find("width=(int)640, height=(int)360"), std::string::npos)
      << engine.err();
}

// A publishing probe over files with a stable H.264 level: a scene update that resizes.
TEST(SceneControlEngine, SceneUpdateResizesTheComposedStream) {
  Files files;
  const auto scene = files.scene("probe.json", {{"h264_level", "4"}});
  EngineProcess engine(ZELTRANE_BINARY, {"--publish-probe", scene.string()},
                       files.folder() / "err.txt");
  ASSERT_TRUE(engine.event("mediaReady")) << engine.err();
  const Json before = engine.call("scene.status", Json::object())["result"];
  EXPECT_EQ(before["revision"], 0);
  const Json sources = engine.call("scene.sources", Json::object());
  ASSERT_TRUE(sources.value("success", false)) << sources;
  EXPECT_EQ(sources["result"][0]["width"], 320);
  EXPECT_EQ(sources["result"][0]["hasFrame"], true);

  const Json update = {{"revision", 4},
                       {"swap_sources", true},
                       {"width", 480},
                       {"height", 360},
                       {"pip_rect", {300, 200, 150, 120}},
                       {"model_rect", {120, 20, 80, 80}},
                       {"logo_rect", {400, 20, 32, 24}},
                       {"text_rect", {10, 300, 120, 40}},
                       {"quaternion", {0, 0, 0, 1}}};
  EXPECT_EQ(outcome(engine.call("scene.update", update)),
            ok({{"accepted", true}, {"revision", 4}}));
  const Json after = status_when(engine, [&](const Json& s) {
    return s["renderedRevision"] == 4 && s["renderedWidth"] == 480 &&
           s["framesEncoded"].get<uint64_t>() > before["framesEncoded"].get<uint64_t>() + 30;
  });
  ASSERT_FALSE(after.is_null()) << engine.err();
  EXPECT_EQ(after["swapSources"], true);
  EXPECT_EQ(outcome(engine.call("scene.update", update)),
            ok({{"ignored", true}, {"reason", "staleSceneRevision"}}));

  // Swapped: the green PiP source fills the frame, the white main source sits in the PiP
  // rectangle, at the new size.
  auto image = snapshot(engine, files.shots(), 1);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 480u);
  EXPECT_TRUE(near(*image, 5, 5, {0, 255, 0}));
  EXPECT_TRUE(near(*image, 375, 260, {255, 255, 255}));

  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  EXPECT_NE(engine.err().find("width=(int)480, height=(int)360"), std::string::npos)
      << engine.err();
}

}  // namespace
