// The composed bin descriptions and the qualification PNG files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "assets/image.hpp"
#include "gst/element.hpp"
#include "gst/factory.hpp"
#include "runtime/bin.hpp"
#include "runtime/png.hpp"

namespace runtime {
namespace {

// The expected description in the next test follows these values: 1500 kbps becomes
// bitrate=1500000, and 25 fps gives max-rate=25, framerate=25/1 and gop-size=25.
scene::Scene software_scene() {
  scene::Scene scene;
  scene.media_path = scene::MediaPath::SoftwareGl;
  scene.inputs = scene::FileInputs{};
  scene.width = 640;
  scene.height = 360;
  scene.fps = 25;
  scene.bitrate_kbps = 1500;
  return scene;
}

TEST(MainBin, DescriptionOfAFilesProbe) {
  // The two double spaces, before gldownload and before h264parse, are where the next test finds
  // the tee segment and the codec caps inserted.
  EXPECT_EQ(main_bin_description(software_scene()),
            "appsrc name=main_frames is-live=true format=time max-bytes=0 max-buffers=2 "
            "leaky-type=downstream ! videorate name=cadence drop-only=true max-rate=25 ! "
            "glcolorscale name=scale ! capsfilter name=scene_input "
            "caps=\"video/x-raw(memory:GLMemory),format=RGBA,texture-target=2D,width=640,"
            "height=360,framerate=25/1\" ! glfilterapp name=scene ! capsfilter name=scene_output "
            "caps=\"video/x-raw(memory:GLMemory),format=RGBA,texture-target=2D,width=640,"
            "height=360\" !  gldownload ! video/x-raw,format=RGBA ! videoconvert ! "
            "video/x-raw,format=I420 ! openh264enc name=output_encoder "
            "bitrate=1500000 max-bitrate=1500000 complexity=low rate-control=bitrate "
            "enable-frame-skip=false gop-size=25 !  h264parse ! "
            "video/x-h264,stream-format=avc,alignment=au ! appsink name=encoded sync=false "
            "async=false max-buffers=1 drop=true");
}

// A remote_output profile inserts a tee named composed and a two-buffer queue ahead of gldownload.
// With files inputs, h264_level adds profile and level caps after the encoder; with assigned
// inputs, the same level still yields only the profile.
TEST(MainBin, HighTierAddsTheTeeAndALevelAddsCodecCaps) {
  auto scene = software_scene();
  scene.remote_output = scene::VideoProfile{320, 180, 500};
  scene.h264_level = "4";
  const auto text = main_bin_description(scene);
  EXPECT_NE(text.find("! tee name=composed ! queue max-size-buffers=2 max-size-bytes=0 "
                      "max-size-time=0 ! gldownload"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("gop-size=25 ! video/x-h264,profile=constrained-baseline,level=(string)4 ! "
                      "h264parse"),
            std::string::npos)
      << text;
  scene.inputs = scene::AssignedInputs{};
  EXPECT_NE(main_bin_description(scene).find(
                "gop-size=25 ! video/x-h264,profile=constrained-baseline ! h264parse"),
            std::string::npos);
}

// build_main_bin must parse the description and return each element the run wires, carrying the
// name the description gives it.
TEST(MainBin, ParsedBinNamesEveryElementTheRunWires) {
  gst_init(nullptr, nullptr);
  auto scene = software_scene();
  auto main = build_main_bin(scene);
  ASSERT_TRUE(main) << main.error();
  // Each field is paired with its name in the description, so renaming an element in only one of
  // the two places fails here.
  const std::pair<const gst::Ref<GstElement>*, const char*> named[] = {
      {&main->main_frames, "main_frames"},
      {&main->cadence, "cadence"},
      {&main->scale, "scale"},
      {&main->scene_input, "scene_input"},
      {&main->scene, "scene"},
      {&main->scene_output, "scene_output"},
      {&main->output_encoder, "output_encoder"},
      {&main->encoded, "encoded"}};
  for (const auto& [element, name] : named) {
    // ASSERT stops before element->get() is used on an empty reference.
    ASSERT_TRUE(*element) << name;
    EXPECT_EQ(gst::element_name(element->get()), name);
  }
  EXPECT_FALSE(main->composed);  // no high tier, no tee

  scene.remote_output = scene::VideoProfile{320, 180, 500};
  main = build_main_bin(scene);
  ASSERT_TRUE(main) << main.error();
  // With a remote tier, composed is filled, and the factory-name check confirms it is a tee.
  ASSERT_TRUE(main->composed);
  EXPECT_EQ(gst::factory_name(main->composed.get()), "tee");
}

// Each test gets a fresh directory from mkdtemp, which is removed with everything in it
// afterwards.
class PngFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zeltrane-png-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place, and folder_ copies the result before
    // pattern goes out of scope.
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(PngFile, WritesRgbaThatDecodesBack) {
  const uint32_t width = 67;  // rows longer than one write buffer's share, odd width
  const uint32_t height = 129;
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  // The bytes vary non-uniformly, so a shifted row, a dropped byte or a swapped channel changes
  // the comparison at the end.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / 13);
  const auto path = folder_ / "frame.png";
  // The umask can only be read by setting it, so it is set to 022 and the old value put back at
  // once, leaving mask holding it.
  const mode_t mask = umask(022);
  umask(mask);
  ASSERT_TRUE(write_new_png(path, pixels, width, height));
  auto bytes = assets::read_file(path);
  ASSERT_TRUE(bytes);
  auto image = assets::decode_png(*bytes);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, width);
  EXPECT_EQ(image->height, height);
  EXPECT_EQ(image->pixels, pixels);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // A new file gets 0666 minus the umask; with a mask of 022 that is 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

// An existing file makes write_new_png fail with the system's "File exists" text, and its content
// stays untouched.
TEST_F(PngFile, NeverReplacesAnExistingFile) {
  const auto path = folder_ / "taken.png";
  std::ofstream(path) << "keep me";
  std::vector<uint8_t> pixels(4 * 4 * 4, 255);
  auto written = write_new_png(path, pixels, 4, 4);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("File exists"), std::string::npos) << written.error();
  std::ifstream kept(path);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(PngFile, ShortPixelBufferIsRefusedBeforeCreatingTheFile) {
  const auto path = folder_ / "short.png";
  // A 4x4 RGBA frame needs 4 * 4 * 4 = 64 bytes; 63 must be refused before any file appears.
  std::vector<uint8_t> pixels(4 * 4 * 4 - 1, 0);
  auto written = write_new_png(path, pixels, 4, 4);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "invalid qualification frame length");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A missing parent folder is not created; the error carries the system's text for the failed open.
TEST_F(PngFile, MissingFolderReportsTheSystemError) {
  std::vector<uint8_t> pixels(4 * 4 * 4, 0);
  auto written = write_new_png(folder_ / "absent" / "x.png", pixels, 4, 4);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace runtime
