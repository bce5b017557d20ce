// Media path preparation: the notice, the decoder choice with the software override, the
// adapter identity checks and the element availability order. Each case registers only
// the stand-ins it needs, in this process.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "media/prepare.hpp"
#include "standin.hpp"

namespace {

using scene::MediaPath;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Builds a default Scene with only the media path set, so each case states just the fields it
// changes.
scene::Scene scene_on(MediaPath path) {
  scene::Scene scene;
  scene.media_path = path;
  return scene;
}

// Pairs the preparation result with everything written to stderr during the call, so a case can
// check both the value or error and the printed notice.
struct Outcome {
  std::expected<media::Prepared, std::string> prepared;
  std::string log;
};

// Capture starts before media::prepare runs and ends right after, so any notice printed during
// preparation lands in log; GetCapturedStderr also stops the capture before the next call.
Outcome prepare(const scene::Scene& scene) {
  CaptureStderr();
  auto prepared = media::prepare(scene);
  return {std::move(prepared), GetCapturedStderr()};
}

class Prepare : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(Prepare, SoftwarePathPrintsItsReasonAndUsesOpenh264) {
  auto scene = scene_on(MediaPath::SoftwareGl);
  scene.software_reason = "no GPU in CI";
  auto outcome = prepare(scene);
  ASSERT_TRUE(outcome.prepared) << outcome.prepared.error();
  EXPECT_EQ(outcome.log,
            "WARNING: deliberate software codec/rendering mode; hardware qualification is false; "
            "reason=no GPU in CI\n");
  EXPECT_EQ(outcome.prepared->decoder_path, MediaPath::SoftwareGl);
  EXPECT_EQ(outcome.prepared->decoder_element, "openh264dec");
  EXPECT_EQ(outcome.prepared->decoder_factory, "openh264dec");
}

TEST_F(Prepare, MissingHardwareDecoderIsTheFirstUnavailableElement) {
  auto outcome = prepare(scene_on(MediaPath::NvidiaGl));
  ASSERT_FALSE(outcome.prepared);
  EXPECT_EQ(outcome.prepared.error(), "native probe requires nvh264dec");
  EXPECT_EQ(outcome.log, "");  // this path has no notice

  // With the decoder now present, the error moves on to the encoder, which shows the decoder is
  // checked before the encoder.
  standin::register_element(standin::decoder("nvh264dec", std::nullopt));
  outcome = prepare(scene_on(MediaPath::NvidiaGl));
  ASSERT_FALSE(outcome.prepared);
  EXPECT_EQ(outcome.prepared.error(), "native probe requires nvcudah264enc");
}

// Both codecs are present, so the only failure left is the path's extra element, checked after
// them with its own message.
TEST_F(Prepare, ExtraRequiredElementComesLastWithItsOwnMessage) {
  standin::register_element(standin::decoder("nvv4l2decoder", std::nullopt));
  standin::register_element(standin::encoder("nvv4l2h264enc"));
  auto outcome = prepare(scene_on(MediaPath::JetsonGl));
  ASSERT_FALSE(outcome.prepared);
  EXPECT_EQ(outcome.prepared.error(), "Jetson NVMM/GL path requires nvvidconv");
  // The notice is printed before any check runs.
  EXPECT_EQ(outcome.log,
            "Experimental Jetson NVMM/GL path: hardware V4L2 codecs and NVIDIA GL with explicit "
            "CPU-accessible staging; not a zero-copy or performance qualification claim.\n");
}

TEST_F(Prepare, SoftwareDecodeKeepsTheEncoderAndSkipsTheDecoderAdapterCheck) {
  standin::register_element(standin::encoder("vtenc_h264_hw", 5));
  auto scene = scene_on(MediaPath::AppleGl);
  scene.software_decode = true;
  scene.adapter_id = "5";
  scene.adapter_luid = "6";  // adapter_id wins
  auto outcome = prepare(scene);
  ASSERT_TRUE(outcome.prepared) << outcome.prepared.error();
  // software_decode replaces only the decoder with openh264dec; the path and its notice stay
  // Apple.
  EXPECT_EQ(outcome.prepared->decoder_path, MediaPath::SoftwareGl);
  EXPECT_EQ(outcome.prepared->decoder_element, "openh264dec");
  EXPECT_EQ(outcome.prepared->decoder_factory, "openh264dec");
  EXPECT_NE(outcome.log.find("Experimental Apple VideoToolbox/CGL path"), std::string::npos);

  scene.adapter_id.reset();  // now adapter_luid "6" is compared, and differs
  outcome = prepare(scene);
  ASSERT_FALSE(outcome.prepared);
  EXPECT_EQ(outcome.prepared.error(), "selected H.264 encoder adapter changed after probe");
}

// Encoder on adapter 1 matches adapter_luid "1", but the decoder on adapter 2 does not, so the
// decoder check fails.
TEST_F(Prepare, AdapterIdentityOfEncoderAndDecoder) {
  standin::register_element(standin::encoder("vah264enc", 1));
  standin::register_element(standin::decoder("vah264dec", 2));
  auto scene = scene_on(MediaPath::VaGl);
  scene.adapter_luid = "1";
  auto outcome = prepare(scene);
  ASSERT_FALSE(outcome.prepared);
  EXPECT_EQ(outcome.prepared.error(), "selected H.264 decoder adapter changed after probe");

  // An encoder without an adapter identity never matches a requested adapter.
  standin::register_element(standin::encoder("vah264lpenc"));
  auto intel = scene_on(MediaPath::IntelVaGl);
  intel.adapter_id = "1";
  outcome = prepare(intel);
  ASSERT_FALSE(outcome.prepared);
  EXPECT_EQ(outcome.prepared.error(), "selected H.264 encoder adapter changed after probe");

  // Forcing software decode passes the adapter check; then vapostproc is missing.
  scene.software_decode = true;
  // The scene is still VaGl with adapter_luid "1": the encoder matches, the decoder check is
  // skipped, and the path's extra element is reached.
  outcome = prepare(scene);
  ASSERT_FALSE(outcome.prepared);
  EXPECT_EQ(outcome.prepared.error(), "VA GPU path requires vapostproc");
}

// Two decoder factories are registered on adapters 5 and 7; with adapter_luid "7" the one on
// adapter 7 is chosen.
TEST_F(Prepare, WindowsPathChoosesTheDecoderOnTheRequestedAdapter) {
  standin::register_element(standin::encoder("amfh264enc", 7));
  standin::register_element(standin::decoder("d3d11h264dec", 5));
  standin::register_element(standin::decoder("d3d11h264device1dec", 7));
  auto scene = scene_on(MediaPath::AmdAmfGl);
  scene.adapter_luid = "7";
  auto outcome = prepare(scene);
  ASSERT_TRUE(outcome.prepared) << outcome.prepared.error();
  EXPECT_EQ(outcome.prepared->decoder_path, MediaPath::AmdAmfGl);
  // decoder_element keeps the base name while decoder_factory holds the adapter-specific factory
  // actually used.
  EXPECT_EQ(outcome.prepared->decoder_element, "d3d11h264dec");
  EXPECT_EQ(outcome.prepared->decoder_factory, "d3d11h264device1dec");
  // This path prints a second line naming the chosen factories and the adapter LUID after its
  // notice.
  EXPECT_EQ(outcome.log,
            "Provisional Windows AMF/QSV path: hardware codecs and vendor-checked WGL; "
            "CPU-accessible NV12 staging, no zero-copy or platform qualification claim.\n"
            "Windows hardware codecs: decoder=d3d11h264device1dec; encoder=amfh264enc; "
            "adapterLuid=7\n");
}

}  // namespace
