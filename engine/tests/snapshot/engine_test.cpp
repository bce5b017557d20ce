// Snapshots of a running engine: a --publish-probe child over solid-colour "files" inputs,
// driven over its standard input and output like the parent, and the start-up checks of
// the snapshot directory in a scene probe.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <thread>

#include "../main/child_process.hpp"
#include "../publish/engine_process.hpp"
#include "assets/file.hpp"
#include "assets/image.hpp"
#include "support.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The runtime generation written into every scene; the engine puts it into each snapshot file name
// and into its directory probe name, so `file` and the probe file in the start-up test both spell
// out this same 9.
constexpr uint64_t kGeneration = 9;

// White main video, a green picture-in-picture and a red logo, each in a known place.
class Fixtures {
 public:
  // GStreamer is initialised before any pipeline is launched, and the shots directory is made
  // before the publish scene points the engine at it. A media pipeline that does not end cleanly
  // records a failure, but construction carries on.
  Fixtures() {
    gst_init(nullptr, nullptr);
    fs::create_directories(shots());
    mp4("main.mp4", "white");
    mp4("pip.mp4", "green");
    // One red 32×24 PNG frame, the same size as the 32×24 logo_rect in the scene below.
    auto logo = support::launch(
        "videotestsrc num-buffers=1 pattern=red ! video/x-raw,width=32,height=24 ! pngenc ! "
        "filesink location=\"" +
        (folder_.path() / "logo.png").string() + "\"");
    // An empty string from play_to_end counts as a clean end of stream; any other text fails the
    // expectation and is shown as the reason.
    EXPECT_EQ(support::play_to_end(logo.get()), "");
  }

  fs::path shots() const { return folder_.path() / "shots"; }

  // A launch document of `duration` seconds writing its snapshots to `directory`.
  fs::path scene(const std::string& name, int duration, const Json& directory) const {
    // Every input path lies in the temporary folder, but the model and font paths are system files
    // the test machine must have. The rectangles read as x, y, width, height in the 320×240 frame,
    // which the pixel checks agree with: the PiP spans 200–300 by 140–220 and the logo 240–272 by
    // 20–44.
    const Json document = {{"media_path", "software_gl"},
                           {"software_reason", "tests run without a GPU"},
                           {"inputs",
                            {{"kind", "files"},
                             {"main_path", folder_.path() / "main.mp4"},
                             {"pip_path", folder_.path() / "pip.mp4"}}},
                           {"width", 320},
                           {"height", 240},
                           {"fps", 30},
                           {"bitrate_kbps", 1500},
                           {"duration_seconds", duration},
                           {"model_path", "/usr/share/assimp/models/FBX/box.fbx"},
                           {"model_scale", 400.0},
                           {"quaternion", {0.0, 0.0, 0.0, 1.0}},
                           {"font_path", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
                           {"font_size", 20.0},
                           {"text", "snapshot"},
                           {"logo_path", folder_.path() / "logo.png"},
                           {"pip_rect", {200, 140, 100, 80}},
                           {"model_rect", {120, 20, 80, 80}},
                           {"logo_rect", {240, 20, 32, 24}},
                           {"text_rect", {10, 190, 120, 40}},
                           {"sample_path", folder_.path() / "sample.png"},
                           {"runtime_generation", kGeneration},
                           {"snapshot_directory", directory}};
    const auto path = folder_.path() / name;
    // Truncating lets one name be rewritten per case, as the start-up test does with probe.json
    // for each directory it tries.
    std::ofstream(path, std::ios::trunc) << document.dump();
    return path;
  }

  const fs::path& folder() const { return folder_.path(); }

 private:
  // Ten seconds of one colour, so that the composed stream keeps moving during the test.
  void mp4(const std::string& name, const std::string& pattern) {
    // 300 buffers at 30/1 give the ten seconds; the raw I420 frames go through an H.264 encoder
    // into an MP4 file named after `name`.
    auto pipeline = support::launch(
        "videotestsrc num-buffers=300 pattern=" + pattern +
        " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! openh264enc ! "
        "h264parse ! mp4mux ! filesink location=\"" +
        (folder_.path() / name).string() + "\"");
    // ASSERT_TRUE in a void helper only returns from mp4, so a pipeline that fails to launch
    // leaves that video missing while the constructor goes on.
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(support::play_to_end(pipeline.get()), "");
  }

  // Every file the fixtures write, and so every path in a scene, lies under this one folder.
  support::TempDir folder_;
};

// Drops the id and type fields so that a reply compares equal to ok() or failed(). A non-object,
// such as the null a missing response is turned into, becomes the text "no response", which never
// equals an expected object.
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
Json id(uint64_t capture_id) {
  return {{"captureId", capture_id}};
}

// Only the first three bytes of the pixel are compared. Each may differ by up to 16 to allow for
// JPEG loss; the failure message prints the whole pixel.
testing::AssertionResult near(const assets::Image& image, uint32_t x, uint32_t y,
                              std::array<int, 3> expected) {
  const uint8_t* p = image.at(x, y);
  for (int i = 0; i < 3; ++i) {
    if (std::abs(p[i] - expected[i]) > 16) {
      return testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << int(p[0])
                                         << "," << int(p[1]) << "," << int(p[2]);
    }
  }
  return testing::AssertionSuccess();
}

// One engine child serves the whole suite. Capture IDs must keep rising across tests, so the
// second test begins at 2 after the first used 1, and both rely on running in the order written.
class EngineSnapshots : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new Fixtures();
    // A 120-second scene keeps the engine composing for the length of both tests, and its
    // snapshots go to shots().
    const auto scene = fixtures_->scene("publish.json", 120, fixtures_->shots());
    // The child's error output is kept in err.txt; err() supplies it to failure messages
    // throughout.
    engine_ = new EngineProcess(ZELTRANE_BINARY, {"--publish-probe", scene.string()},
                                fixtures_->folder() / "err.txt");
  }
  static void TearDownTestSuite() {
    // Closes the child's standard input before waiting; a non-zero exit status fails with the
    // child's error output.
    engine_->close_input();
    const int status = engine_->wait();
    EXPECT_EQ(status, 0) << engine_->err();
    delete engine_;
    delete fixtures_;
  }
  void SetUp() override {
    // mediaReady is read from the event stream once, so the first test waits for it and ready_
    // keeps the answer. If it never came, every test stops here.
    if (!ready_) ready_ = engine_->event("mediaReady").has_value();
    ASSERT_TRUE(ready_) << engine_->err();
  }

  // The status once the capture has ended, polled over the control channel.
  static Json finished(uint64_t capture_id) {
    // 400 polls 50 ms apart give about twenty seconds plus the time of the calls. A refused call
    // returns its outcome, a status that is ready or failed is returned as is, and a timeout
    // yields a string that matches no status.
    for (int i = 0; i < 400; ++i) {
      const Json answer = engine_->call("snapshot.status", id(capture_id));
      if (!answer.value("success", false)) return outcome(answer);
      const Json& status = answer["result"];
      if (status.value("ready", false) || status.contains("failed")) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "still not finished";
  }

  static fs::path file(uint64_t capture_id) {
    // Canonical, so the path equals the one the engine reports, which the first test compares as a
    // string. Capture 1 gives snapshot-9-1.jpg.
    return fs::canonical(fixtures_->shots()) /
           ("snapshot-" + std::to_string(kGeneration) + "-" + std::to_string(capture_id) + ".jpg");
  }

  // Static, so they outlive single tests; they are created in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static inline Fixtures* fixtures_ = nullptr;
  static inline EngineProcess* engine_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(EngineSnapshots, CapturesTheComposedFrameAndReleasesIt) {
  EXPECT_EQ(outcome(engine_->call("snapshot.capture", {{"captureId", 1}, {"quality", 95}})),
            ok({{"accepted", true}, {"captureId", 1}}))
      << engine_->err();
  const Json status = finished(1);
  ASSERT_TRUE(status.value("ready", false)) << status.dump() << engine_->err();
  EXPECT_EQ(status["path"], file(1).string());
  EXPECT_EQ(status["width"], 320);
  EXPECT_EQ(status["height"], 240);
  EXPECT_EQ(status["quality"], 95);
  // No scene change is made during the test, so the captured frame is expected to carry revision
  // 0.
  EXPECT_EQ(status["sceneRevision"], 0);
  EXPECT_EQ(status["mimeType"], "image/jpeg");

  const auto bytes = assets::read_file(file(1));
  ASSERT_TRUE(bytes) << bytes.error();
  // The reported byteLength is checked against the bytes actually read from the file.
  EXPECT_EQ(status["byteLength"], bytes->size());
  auto image = assets::decode_jpeg(*bytes);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 320u);
  ASSERT_EQ(image->height, 240u);
  // The drawn frame, the right way up: white main video, green PiP in its rectangle at the
  // bottom right, the red logo at the top right.
  EXPECT_TRUE(near(*image, 5, 5, {255, 255, 255}));
  // (310,230) is past the PiP's right edge at 300 and bottom edge at 220, so it samples the main
  // video. (250,180) lies inside the PiP, and (256,32) inside the logo.
  EXPECT_TRUE(near(*image, 310, 230, {255, 255, 255}));
  EXPECT_TRUE(near(*image, 250, 180, {0, 255, 0}));
  EXPECT_TRUE(near(*image, 256, 32, {255, 0, 0}));

  // The first release deletes the file. The second still succeeds but reports alreadyReleased.
  EXPECT_EQ(outcome(engine_->call("snapshot.release", id(1))),
            ok({{"alreadyReleased", false}, {"released", true}}));
  EXPECT_FALSE(fs::exists(file(1)));
  EXPECT_EQ(outcome(engine_->call("snapshot.release", id(1))),
            ok({{"alreadyReleased", true}, {"released", true}}));
}

// Each refusal answers with its text and the engine goes on taking snapshots.
TEST_F(EngineSnapshots, RefusalsAndFailuresLeaveTheEngineRunning) {
  // A file of the next snapshot's name is already there: the worker fails, it never
  // overwrites it.
  std::ofstream(file(2)) << "earlier";
  // The capture is accepted even though the name is taken; the failure appears only in the status
  // once the worker has run.
  ASSERT_EQ(outcome(engine_->call("snapshot.capture", {{"captureId", 2}, {"quality", 80}})),
            ok({{"accepted", true}, {"captureId", 2}}));
  EXPECT_EQ(finished(2), (Json{{"captureId", 2},
                               {"failed", true},
                               {"ready", false},
                               {"reason", "native JPEG artifact write failed"}}));
  // "earlier" is 7 bytes, so a size of 7 shows the file kept its content. A missing file reads as
  // empty and fails as well.
  EXPECT_EQ(assets::read_file(file(2)).value_or(std::vector<uint8_t>{}).size(), 7u);

  // Two captures in one write, answered in one tick: the second finds the first pending.
  engine_->write_raw(Json{{"id", 1003},
                          {"command", "snapshot.capture"},
                          {"args", {{"captureId", 3}, {"quality", 80}}}}
                         .dump() +
                     "\n" +
                     Json{{"id", 1004},
                          {"command", "snapshot.capture"},
                          {"args", {{"captureId", 4}, {"quality", 80}}}}
                         .dump() +
                     "\n");
  // Each answer is found by its request ID, and a missing one becomes null and then "no response".
  // Capture 3 is accepted and stays pending, so capture 4 is refused as busy.
  EXPECT_EQ(outcome(engine_->response(1003).value_or(nullptr)),
            ok({{"accepted", true}, {"captureId", 3}}));
  EXPECT_EQ(outcome(engine_->response(1004).value_or(nullptr)),
            failed("native snapshot capture is busy"));

  // Capture 3 is now the latest, so 2, the failed capture, and 9, never requested, are stale for
  // release, and 2 is stale for status. Reusing 3 is not fresh, 101 is out of range, and the
  // unknown command is answered by the scene probe.
  const struct {
    const char* command;
    Json args;
    Json expected;
  } refusals[] = {
      {"snapshot.release", id(2), failed("snapshot release ID is stale")},
      {"snapshot.release", id(9), failed("snapshot release ID is stale")},
      {"snapshot.status", id(2), failed("snapshot captureId is stale")},
      {"snapshot.capture",
       {{"captureId", 3}, {"quality", 80}},
       failed("snapshot requires a fresh captureId and quality 0\u2013100")},
      {"snapshot.capture",
       {{"captureId", 5}, {"quality", 101}},
       failed("snapshot requires a fresh captureId and quality 0\u2013100")},
      {"snapshot.zoom", Json::object(), failed("unknown scene probe command")},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(outcome(engine_->call(refusal.command, refusal.args)), refusal.expected)
        << refusal.command << " " << refusal.args.dump();
  }
  // Capture 3, accepted before the refusals, still completes, so none of them disturbed the
  // pending job.
  EXPECT_TRUE(finished(3).value("ready", false)) << engine_->err();
  EXPECT_TRUE(fs::exists(file(3)));
}

// The snapshot directory is checked at start-up in every mode, a scene probe included.
TEST(SnapshotDirectory, ABadDirectoryEndsTheStartUpWithItsMessage) {
  // A fresh set of fixtures, whose shots directory is empty; it is used by the good-directory run
  // at the end.
  Fixtures fixtures;
  const fs::path regular = fixtures.folder() / "regular";
  std::ofstream(regular) << "x";
  const fs::path taken = fixtures.folder() / "taken";
  fs::create_directory(taken);
  // A probe file with the generation's name already in place, so the check cannot create its own.
  std::ofstream(taken / (".native-snapshot-probe-" + std::to_string(kGeneration))) << "";
  // The child prints each message with a program prefix and a newline; it is matched as the end of
  // the error output.
  const std::string absent = "zeltrane: native snapshot directory must be supplied and exist\n";
  const std::string unwritable =
      "zeltrane: native snapshot directory is not writable or probe already exists\n";
  const struct {
    const char* name;
    Json directory;
    std::string error;
  } cases[] = {
      {"relative", "shots", absent},
      {"missing", (fixtures.folder() / "missing").string(), absent},
      {"regular file", regular.string(), absent},
      {"read-only file system", "/proc", unwritable},
      {"probe already there", taken.string(), unwritable},
  };
  for (const auto& c : cases) {
    const auto scene = fixtures.scene("probe.json", 1, c.directory);
    // Each case runs a separate child with a limit of 60; only the exit status and the error
    // output are checked.
    const auto result = run_child(ZELTRANE_BINARY, {"--scene-probe", scene.string()}, 60);
    EXPECT_EQ(result.exit_status, 1) << c.name << "\n" << result.err;
    // Without this guard, size minus message length would wrap around and substr would throw
    // instead of failing.
    ASSERT_GE(result.err.size(), c.error.size()) << c.name;
    EXPECT_EQ(result.err.substr(result.err.size() - c.error.size()), c.error) << c.name;
  }

  // A good directory: the probe runs and leaves the directory as it found it.
  const auto scene = fixtures.scene("probe.json", 1, fixtures.shots().string());
  const auto result = run_child(ZELTRANE_BINARY, {"--scene-probe", scene.string()}, 90);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // An empty directory after a successful run shows the probe file was removed and nothing else
  // was written.
  EXPECT_TRUE(fs::is_empty(fixtures.shots()));
}

}  // namespace
