// Real scene probes of the zeltrane program, headless on Mesa llvmpipe and openh264, over
// MP4 fixtures made by each test.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../main/child_process.hpp"
#include "assets/image.hpp"
#include "support.hpp"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

class SceneProbe : public testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  // Two seconds of a videotestsrc pattern (optionally with its key frame cut away).
  std::filesystem::path fixture(const std::string& name, const std::string& pattern,
                                bool without_key_frame = false, int fps = 30,
                                const std::string& size = "width=320,height=240") {
    const auto path = folder_.path() / name;
    const std::string cut = without_key_frame ? " ! identity drop-buffer-flags=discont" : "";
    auto pipeline = support::launch(
        "videotestsrc num-buffers=" + std::to_string(4 * fps) + " pattern=" + pattern +
        " ! video/x-raw,format=I420," + size + ",framerate=" + std::to_string(fps) +
        "/1 ! openh264enc "
        "gop-size=1000 ! h264parse" +
        cut + " ! mp4mux ! filesink location=\"" + path.string() + "\"");
    EXPECT_TRUE(pipeline);
    EXPECT_EQ(support::play_to_end(pipeline.get()), "");
    return path;
  }

  // A fixture whose picture size changes once, mid-stream: `frames` frames of a white
  // 320x240 picture, then as many of a green 160x120 one. The encoder starts a new sequence
  // at the change and avc3 keeps both parameter sets in the stream, where the parser finds
  // the new size.
  std::filesystem::path resizing_fixture(const std::string& name, int frames) {
    const auto path = folder_.path() / name;
    auto segment = [&](const char* pattern, int width, int height) {
      return "videotestsrc num-buffers=" + std::to_string(frames) + " pattern=" + pattern +
             " ! video/x-raw,format=I420,width=" + std::to_string(width) +
             ",height=" + std::to_string(height) + ",framerate=30/1 ! joined. ";
    };
    auto pipeline = support::launch(
        "concat name=joined ! openh264enc gop-size=1000 ! h264parse ! "
        "video/x-h264,stream-format=avc3,alignment=au ! mp4mux ! filesink location=\"" +
        path.string() + "\" " + segment("white", 320, 240) + segment("green", 160, 120));
    EXPECT_TRUE(pipeline);
    EXPECT_EQ(support::play_to_end(pipeline.get()), "");
    return path;
  }

  nlohmann::json document(const std::filesystem::path& main, const std::filesystem::path& pip) {
    const auto logo = folder_.path() / "logo.png";
    auto pipeline = support::launch(
        "videotestsrc num-buffers=1 pattern=red ! video/x-raw,width=32,height=24 ! pngenc ! "
        "filesink location=\"" +
        logo.string() + "\"");
    EXPECT_EQ(support::play_to_end(pipeline.get()), "");
    return {{"media_path", "software_gl"},
            {"software_reason", "tests run without a GPU"},
            {"inputs", {{"kind", "files"}, {"main_path", main}, {"pip_path", pip}}},
            {"width", kWidth},
            {"height", kHeight},
            {"fps", 30},
            {"bitrate_kbps", 1500},
            {"duration_seconds", 2},
            {"model_path", "/usr/share/assimp/models/FBX/box.fbx"},
            {"model_scale", 400.0},
            {"quaternion", {0.0, 0.0, 0.0, 1.0}},
            {"font_path", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
            {"font_size", 20.0},
            {"text", "probe"},
            {"logo_path", logo},
            {"pip_rect", {200, 140, 100, 80}},
            {"model_rect", {120, 20, 80, 80}},
            {"logo_rect", {240, 20, 32, 24}},
            {"text_rect", {10, 190, 120, 40}},
            {"sample_path", sample_path()}};
  }

  std::filesystem::path sample_path() const { return folder_.path() / "out" / "sample.png"; }
  std::filesystem::path reference_path() const {
    return folder_.path() / "out" / "sample.reference.png";
  }

  ChildResult probe(const nlohmann::json& scene, int timeout = 60) {
    std::filesystem::create_directories(folder_.path() / "out");
    const auto path = folder_.path() / "scene.json";
    std::ofstream(path, std::ios::trunc) << scene.dump();
    return run_child(ZELTRANE_BINARY, {"--scene-probe", path.string()}, timeout);
  }

  static assets::Image read_png(const std::filesystem::path& path) {
    auto bytes = assets::read_file(path);
    EXPECT_TRUE(bytes) << path;
    auto image = bytes ? assets::decode_png(*bytes) : std::unexpected(std::string("unread"));
    EXPECT_TRUE(image) << path;
    return image ? *image : assets::Image{};
  }

  support::TempDir folder_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the first line starting with `prefix` at or after `from`, or -1.
long find_line(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
  }
  return -1;
}

std::array<uint8_t, 3> rgb(const assets::Image& image, uint32_t x, uint32_t y) {
  const uint8_t* p = image.at(x, y);
  return {p[0], p[1], p[2]};
}

// Decoded fixture colours come back through YUV, a few steps off their pure values.
testing::AssertionResult near(std::array<uint8_t, 3> actual, std::array<uint8_t, 3> expected) {
  for (size_t i = 0; i < 3; ++i) {
    if (std::abs(int(actual[i]) - int(expected[i])) > 8) {
      return testing::AssertionFailure()
             << "pixel " << int(actual[0]) << "," << int(actual[1]) << "," << int(actual[2])
             << " is not near " << int(expected[0]) << "," << int(expected[1]) << ","
             << int(expected[2]);
    }
  }
  return testing::AssertionSuccess();
}

TEST_F(SceneProbe, ComposesEncodesAndProvesItsOutput) {
  const auto main = fixture("main.mp4", "white");
  const auto pip = fixture("pip.mp4", "green");
  auto result = probe(document(main, pip));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");

  // Evidence first, then the nine diagnostics in order, the GL statistics, the ratio and
  // the completion notice.
  const auto lines = lines_of(result.err);
  const long evidence = find_line(lines, "Native render/encode evidence ready after ");
  ASSERT_GE(evidence, 0) << result.err;
  EXPECT_NE(lines[evidence].find("(assigned-source mode: false;"), std::string::npos);
  long at = evidence;
  for (const char* prefix :
       {"Input frames: main=", "Source main arrival gaps: ", "Source pip arrival gaps: ",
        "Control/source polling: ", "Source-driven cadence limit=30; ",
        "Main submission: ", "Steady phase: ", "GL scale/render/convert -> encoder input: ",
        "Encoder input -> H.264: ", "scene output: video/x-raw(memory:GLMemory)",
        "encoder input: video/x-raw", "encoded output: video/x-h264",
        "GL frames=", "Qualification: 30 H.264 frames", "Native probe completed; sample: "}) {
    const long next = find_line(lines, prefix, static_cast<size_t>(at) + 1);
    ASSERT_EQ(next, at + 1) << "expected '" << prefix << "' after line " << at << "\n"
                            << result.err;
    at = next;
  }
  EXPECT_EQ(find_line(lines, "Main handoff caps: video/x-raw(memory:GLMemory)"), evidence - 3)
      << result.err;
  EXPECT_TRUE(std::regex_search(result.err, std::regex("PSNR=[0-9.]+ dB"))) << result.err;
  EXPECT_NE(result.err.find("Native probe completed; sample: " + sample_path().string() +
                            ". Publication probe=false;"),
            std::string::npos);

  // The probe ran for the two whole seconds counted from the evidence line.
  std::smatch steady;
  ASSERT_TRUE(std::regex_search(result.err, steady, std::regex("Steady phase: ([0-9.]+) seconds")));
  EXPECT_GE(std::stod(steady[1]), 2.0);

  const auto reference = read_png(reference_path());
  const auto decoded = read_png(sample_path());
  ASSERT_EQ(reference.width, uint32_t(kWidth));
  ASSERT_EQ(reference.height, uint32_t(kHeight));
  ASSERT_EQ(decoded.width, uint32_t(kWidth));
  // White main video, the green PiP in its rectangle, the red logo in its own.
  EXPECT_TRUE(near(rgb(reference, 5, 5), {255, 255, 255}));
  EXPECT_TRUE(near(rgb(reference, 250, 180), {0, 255, 0}));
  EXPECT_EQ(rgb(reference, 256, 32), (std::array<uint8_t, 3>{255, 0, 0}));
  EXPECT_GT(rgb(decoded, 250, 180)[1], 200);
  EXPECT_LT(rgb(decoded, 250, 180)[0], 60);

  // A second run never overwrites the evidence of the first.
  auto again = probe(document(main, pip));
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.err, "zeltrane: sample path already exists; choose a new disposable output\n");
}

// A count from the first line starting with `prefix`: the number right after `key`.
uint64_t count_after(const std::string& err, const std::string& prefix, const std::string& key) {
  for (const auto& line : lines_of(err)) {
    if (!line.starts_with(prefix)) continue;
    const auto at = line.find(key);
    if (at != std::string::npos) return std::stoull(line.substr(at + key.size()));
  }
  ADD_FAILURE() << "no '" << prefix << "' line with '" << key << "'";
  return 0;
}

TEST_F(SceneProbe, MainFramesAreNotConvertedToBeThrownAway) {
  auto scene = document(fixture("main.mp4", "white"), fixture("pip.mp4", "green"));
  auto result = probe(scene);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Every main frame is converted once, on its way into the slot; from there it is either
  // submitted or replaced by a newer one (coalesced), except the few before the PiP's
  // first frame and after the loop's end.
  const uint64_t converted = count_after(result.err, "Input frames: ", "main=");
  const uint64_t coalesced = count_after(result.err, "Input frames: ", "coalesced main frames=");
  const uint64_t submitted = count_after(result.err, "Main submission: ", "Main submission: ");
  const uint64_t rate_drops = count_after(result.err, "Source-driven cadence", "rate drops=");
  const uint64_t drawn = count_after(result.err, "GL frames=", "GL frames=");
  EXPECT_GT(converted, 45u) << result.err;
  EXPECT_LE(converted, submitted + coalesced + 4) << result.err;
  // Nothing submitted is dropped by the leaky `main_frames` queue: each one is drawn,
  // but for at most two still in flight when the pipeline stops.
  EXPECT_GE(drawn + rate_drops + 2, submitted) << result.err;
  EXPECT_LE(drawn, submitted) << result.err;
}

TEST_F(SceneProbe, DecoderPoolReusesItsTexturesAcrossFrames) {
  // Sources at twice the output rate replace each slot's frame while the submitted one is
  // still on its way: a copy sharing its memory would then still hold it.
  const std::string size = "width=1280,height=720";
  auto scene = document(fixture("main.mp4", "white", false, 60, size),
                        fixture("pip.mp4", "green", false, 60, size));
  scene["width"] = 1280;
  scene["height"] = 720;
  // The buffer pools log every buffer they allocate, and (as a performance note) every
  // returned buffer they throw away because a copy still shares its memory.
  setenv("GST_DEBUG", "bufferpool:6,GST_PERFORMANCE:5", 1);
  setenv("GST_DEBUG_NO_COLOR", "1", 1);
  auto result = probe(scene);
  unsetenv("GST_DEBUG");
  unsetenv("GST_DEBUG_NO_COLOR");
  ASSERT_EQ(result.exit_status, 0) << result.err.substr(result.err.size() - 2000);
  std::map<std::string, uint64_t> allocations;  // by pool
  uint64_t discarded = 0;
  const std::regex allocated("do_alloc_buffer:<(glbufferpool[0-9]+)> allocated buffer");
  for (const auto& line : lines_of(result.err)) {
    // From the diagnostics on, the pipeline stops and lets go of buffers in any order.
    if (line.starts_with("Input frames: ")) break;
    std::smatch pool;
    if (std::regex_search(line, pool, allocated)) ++allocations[pool[1]];
    if (line.find("memory not writable") != std::string::npos) ++discarded;
  }
  const uint64_t main_frames = count_after(result.err, "Input frames: ", "main=");
  ASSERT_GT(main_frames, 30u);
  // A pool that lost its buffers to shared memory would throw one away per frame; allow
  // the odd one lost to an unlucky order of releases.
  EXPECT_LT(discarded * 10, main_frames);
  // A handful of textures per pool, however many frames went through it.
  for (const auto& [pool, count] : allocations) EXPECT_LE(count, 12u) << pool;
}

TEST_F(SceneProbe, SourceResolutionChangeRenegotiatesOnce) {
  auto scene = document(resizing_fixture("main.mp4", 45), fixture("pip.mp4", "green"));
  scene["duration_seconds"] = 3;
  auto result = probe(scene);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> caps;
  for (const auto& line : lines_of(result.err)) {
    if (line.starts_with("Main handoff caps: ")) caps.push_back(line);
  }
  // The initial caps and one change, with the new size; no line for the frames between.
  ASSERT_EQ(caps.size(), 2u) << result.err;
  EXPECT_NE(caps[0].find("width=(int)320, height=(int)240"), std::string::npos) << caps[0];
  EXPECT_NE(caps[1].find("width=(int)160, height=(int)120"), std::string::npos) << caps[1];
  // The scaler brought the smaller source back to the output size.
  const auto lines = lines_of(result.err);
  const long output = find_line(lines, "scene output: video/x-raw(memory:GLMemory), ");
  ASSERT_GE(output, 0) << result.err;
  for (const char* field : {"format=(string)RGBA", "width=(int)320, height=(int)240"})
    EXPECT_NE(lines[output].find(field), std::string::npos) << lines[output];
  const auto decoded = read_png(sample_path());
  EXPECT_EQ(decoded.width, uint32_t(kWidth));
}

TEST_F(SceneProbe, HiddenMainVideoLeavesBlackUnderTheOverlayAndAnUnlinkedTier) {
  auto scene = document(fixture("main.mp4", "white"), fixture("pip.mp4", "green"));
  scene["main_visible"] = false;
  // A high remote tier is built and recorded beside the composed tee, not linked.
  scene["remote_output"] = {{"width", 160}, {"height", 120}, {"bitrate_kbps", 300}};
  // GStreamer's pad log names every link the run makes.
  const std::string previous_debug = std::getenv("GST_DEBUG") ? std::getenv("GST_DEBUG") : "";
  setenv("GST_DEBUG", "GST_PADS:4", 1);
  setenv("GST_DEBUG_NO_COLOR", "1", 1);
  auto result = probe(scene);
  if (previous_debug.empty()) {
    unsetenv("GST_DEBUG");
  } else {
    setenv("GST_DEBUG", previous_debug.c_str(), 1);
  }
  unsetenv("GST_DEBUG_NO_COLOR");
  const std::string log_tail =
      result.err.substr(result.err.size() - std::min<size_t>(result.err.size(), 4000));
  ASSERT_EQ(result.exit_status, 0) << log_tail;
  // The tier's bin was built (its own elements are linked inside it) but nothing links
  // the tee to it: the tee's one source pad feeds the local encoder.
  EXPECT_NE(result.err.find(" and remote_dimensions:sink, successful"), std::string::npos);
  EXPECT_NE(result.err.find("linked composed:src_0 and queue"), std::string::npos) << log_tail;
  EXPECT_EQ(result.err.find("composed:src_1"), std::string::npos);
  EXPECT_EQ(result.err.find(" and remote_high:sink"), std::string::npos);
  const auto reference = read_png(reference_path());
  ASSERT_EQ(reference.width, uint32_t(kWidth));
  EXPECT_EQ(rgb(reference, 5, 5), (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(rgb(reference, 310, 120), (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_TRUE(near(rgb(reference, 250, 180), {0, 255, 0}));
  EXPECT_TRUE(near(rgb(reference, 256, 32), {255, 0, 0}));
}

TEST_F(SceneProbe, FailedComparisonStillWritesBothFrames) {
  // Fresh noise at 60 frames a second and the smallest bit rate cannot survive encoding
  // (about 20 dB here).
  const auto noise = fixture("noise.mp4", "snow", false, 60);
  auto scene = document(noise, noise);
  scene["width"] = 640;
  scene["height"] = 360;
  scene["fps"] = 60;
  scene["bitrate_kbps"] = 2;
  scene["duration_seconds"] = 3;
  auto result = probe(scene);
  ASSERT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.err.find("Qualification: 30 H.264 frames"), std::string::npos) << result.err;
  EXPECT_TRUE(
      result.err.ends_with("\nzeltrane: encoded sample differs materially from the native scene\n"))
      << result.err;
  EXPECT_EQ(read_png(reference_path()).width, 640u);
  EXPECT_EQ(read_png(sample_path()).width, 640u);
}

TEST_F(SceneProbe, InputWithoutFramesFailsAfterTwelveSeconds) {
  // Without its key frame the main fixture decodes to nothing, and ends without an error.
  auto scene = document(fixture("main.mp4", "white", true), fixture("pip.mp4", "green"));
  auto result = probe(scene, 40);
  ASSERT_EQ(result.exit_status, 1) << result.err;
  EXPECT_TRUE(result.err.ends_with(
      "zeltrane: native probe did not produce encoded output within 12 seconds\n"))
      << result.err;
  EXPECT_EQ(result.err.find("Input frames:"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(sample_path()));
  EXPECT_FALSE(std::filesystem::exists(reference_path()));
}

TEST_F(SceneProbe, BrokenFixtureEndsTheRunWithThePipelineError) {
  const auto broken = folder_.path() / "broken.mp4";
  std::ofstream(broken) << "not an MP4 file";
  auto result = probe(document(broken, fixture("pip.mp4", "green")));
  ASSERT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.err.find("native pipeline error from /GstPipeline:"), std::string::npos)
      << result.err;
  EXPECT_TRUE(
      std::regex_search(result.err, std::regex("\nzeltrane: pipeline error from /GstPipeline:[^\n]*"
                                               "qtdemux[^\n]*\\((Some\\(\"|None)[^\n]*\\)\n$")))
      << result.err;
}

// With publication the parent's end of input (here /dev/null) stops the engine cleanly
// after its start-up announcement, in every publishing mode.
TEST_F(SceneProbe, PublicationModesStopCleanlyAtTheEndOfTheControlInput) {
  auto scene = document(fixture("main.mp4", "white"), fixture("pip.mp4", "green"));
  std::filesystem::create_directories(folder_.path() / "out");
  const auto path = folder_.path() / "scene.json";
  std::ofstream(path) << scene.dump();
  for (const char* mode : {"--publish-probe", "--manual-probe", "--engine"}) {
    auto result = run_child(ZELTRANE_BINARY, {mode, path.string()});
    EXPECT_EQ(result.exit_status, 0) << mode << result.err;
    EXPECT_EQ(result.out,
              "{\"data\":{\"protocolVersion\":1},\"event\":\"processReady\",\"type\":"
              "\"event\"}\n")
        << mode;
    EXPECT_TRUE(result.err.ends_with(
        "Publication probe stopped cleanly; receiver decode and external recording evidence "
        "are required to qualify output.\n"))
        << mode << result.err;
  }
}

// The engine finds its plug-ins beside itself and nowhere else: a copy of the program
// without the gst-plugins folder cannot publish.
TEST_F(SceneProbe, PublicationNeedsThePluginFolderBesideTheProgram) {
  auto scene = document(fixture("main.mp4", "white"), fixture("pip.mp4", "green"));
  const auto path = folder_.path() / "scene.json";
  std::ofstream(path) << scene.dump();
  const auto program = folder_.path() / "bin" / "zeltrane";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(ZELTRANE_BINARY, program);
  unsetenv("GST_PLUGIN_PATH");
  unsetenv("GST_PLUGIN_PATH_1_0");
  auto result = run_child(program.string(), {"--publish-probe", path.string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "zeltrane: native publication requires the pinned rsrtp/rtpgccbwe plugin\n");
}

// A scene probe has no control channel, so it cannot take inputs that the parent opens;
// the message says where such inputs belong.
TEST_F(SceneProbe, AssignedInputsPointToThePublishingModes) {
  auto scene = document(fixture("main.mp4", "white"), fixture("pip.mp4", "green"));
  scene["inputs"] = {{"kind", "assigned"}};
  scene["runtime_generation"] = 1;
  const auto snapshots = folder_.path() / "snapshots";
  std::filesystem::create_directories(snapshots);
  scene["snapshot_directory"] = snapshots;
  auto result = probe(scene);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "zeltrane: assigned inputs are opened by the parent over the control channel, which "
            "only the publishing modes (--publish-probe, --engine) have; the launch document is "
            "valid\n");
}

}  // namespace
