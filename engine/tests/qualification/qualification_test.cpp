// The qualification sample: retention bounds, the software decode of 30 real H.264 access
// units, and the PSNR comparison with its boundary.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gst/ref.hpp"
#include "qualification/compare.hpp"
#include "qualification/sample.hpp"

namespace {

using qualification::EncodedSample;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Initialises GStreamer once, before any test in the binary runs; AddGlobalTestEnvironment takes
// ownership of the environment object.
class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const gst_environment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// Shared by the encode source, the reference frame and every decode call, so a decoded RGBA frame
// holds 96 * 64 * 4 = 24576 bytes.
constexpr int kWidth = 96;
constexpr int kHeight = 64;

// Pulls every sample of a pipeline's appsink named "out" until EOS.
std::vector<gst::MiniRef<GstSample>> pull_all(const std::string& description) {
  // gst_init returns at once when GStreamer is already initialised, so this call lets pull_all
  // work whether or not the environment's SetUp has run.
  gst_init(nullptr, nullptr);
  auto pipeline = gst::Ref<GstElement>::adopt(gst_parse_launch(description.c_str(), nullptr));
  auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  std::vector<gst::MiniRef<GstSample>> samples;
  // Collection stops when the pull returns null, which happens at EOS or after ten seconds without
  // a sample, so callers check the count they get back.
  while (auto sample = gst::MiniRef<GstSample>::adopt(
             gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND))) {
    samples.push_back(std::move(sample));
  }
  // The pipeline goes to NULL before the Refs drop it; each pulled sample holds its own references
  // to its buffer and caps, so the samples outlive the pipeline.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return samples;
}

// Both the encoder input and the reference come from this string, so they start from identical
// frames; source(30) gives "videotestsrc num-buffers=30 pattern=smpte !
// video/x-raw,format=I420,width=96,height=64,framerate=30/1".
std::string source(int frames) {
  return "videotestsrc num-buffers=" + std::to_string(frames) +
         " pattern=smpte ! video/x-raw,format=I420,width=" + std::to_string(kWidth) +
         ",height=" + std::to_string(kHeight) + ",framerate=30/1";
}

// Access units as the engine's encoded output carries them: AVC, one AU a buffer.
const std::vector<gst::MiniRef<GstSample>>& encoded_units() {
  // A function-local static, so the encode runs once, on the first call, and every test shares the
  // same 31 units; the thirty-first lets the retention test offer one unit past the limit.
  static const auto units =
      pull_all(source(31) +
               " ! openh264enc bitrate=2000000 gop-size=30 ! h264parse ! "
               "video/x-h264,stream-format=avc,alignment=au ! appsink name=out sync=false");
  return units;
}

// The 30th source frame as RGBA, what the renderer's readback would hold.
std::vector<uint8_t> reference_frame() {
  // The same source converted to RGBA; the last of the thirty pulled frames is frame 30, the frame
  // the decode test compares against.
  auto frames = pull_all(source(30) +
                         " ! videoconvert ! video/x-raw,format=RGBA ! appsink name=out sync=false");
  EXPECT_EQ(frames.size(), 30u);
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(frames.back().get());
  // The buffer is mapped read-only and its bytes are copied, so the returned vector does not
  // depend on the sample.
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  std::vector<uint8_t> pixels(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  return pixels;
}

// Builds a sample around a fresh buffer of `bytes` bytes, with caps only if given; gst_sample_new
// keeps its own reference to the buffer, so the local one is dropped.
gst::MiniRef<GstSample> sized_sample(size_t bytes, GstCaps* caps = nullptr) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  auto sample = gst::MiniRef<GstSample>::adopt(gst_sample_new(buffer, caps, nullptr, nullptr));
  gst_buffer_unref(buffer);
  return sample;
}

// Every unit, including the thirty-first, reports success; the sample still holds only thirty.
TEST(EncodedSampleRetain, KeepsTheFirstThirtyAndIgnoresLaterOnes) {
  const auto& units = encoded_units();
  ASSERT_EQ(units.size(), 31u);
  EncodedSample sample;
  for (const auto& unit : units) ASSERT_TRUE(sample.retain(unit.get()));
  EXPECT_EQ(sample.size(), 30u);
}

// 16 * 1024 * 1024 - 10 bytes plus 10 bytes reach the bound exactly and are both accepted, so the
// bound is inclusive; one further byte is refused.
TEST(EncodedSampleRetain, SixteenMebibytesAreTheBound) {
  EncodedSample sample;
  ASSERT_TRUE(sample.retain(sized_sample(16 * 1024 * 1024 - 10).get()));
  ASSERT_TRUE(sample.retain(sized_sample(10).get()));  // exactly 16 777 216 bytes
  auto over = sample.retain(sized_sample(1).get());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "encoded qualification sample exceeded 16 MiB");
  EXPECT_EQ(sample.size(), 2u);
  // The sum kept the refused byte: even an empty buffer is now over the bound.
  EXPECT_FALSE(sample.retain(sized_sample(0).get()));
}

TEST(EncodedSampleRetain, SampleWithoutBufferIsRefused) {
  EncodedSample sample;
  auto empty = gst::MiniRef<GstSample>::adopt(gst_sample_new(nullptr, nullptr, nullptr, nullptr));
  auto refused = sample.retain(empty.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "encoded buffer absent");
  EXPECT_EQ(sample.size(), 0u);
}

// The thirty shared units must decode to one RGBA frame of the test size; the comparison's stderr
// line is captured to check that it names frame 30.
TEST(EncodedSampleDecode, ThirtiethFrameMatchesTheSourceFrame) {
  EncodedSample sample;
  for (size_t index = 0; index < 30; ++index)
    ASSERT_TRUE(sample.retain(encoded_units()[index].get()));
  auto decoded = sample.decode(kWidth, kHeight);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), static_cast<size_t>(kWidth * kHeight * 4));

  const auto reference = reference_frame();
  ASSERT_EQ(reference.size(), decoded->size());
  CaptureStderr();
  auto compared = qualification::compare(reference, *decoded);
  const std::string log = GetCapturedStderr();
  EXPECT_TRUE(compared) << (compared ? "" : compared.error()) << log;
  EXPECT_NE(log.find("frame 30 RGB PSNR="), std::string::npos) << log;
}

TEST(EncodedSampleDecode, NeedsExactlyThirtySamples) {
  EncodedSample sample;
  for (size_t index = 0; index < 29; ++index)
    ASSERT_TRUE(sample.retain(encoded_units()[index].get()));
  auto decoded = sample.decode(kWidth, kHeight);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "qualification needs 30 encoded frames");
}

// The retained count is thirty, but the empty unit yields no picture; it borrows the first unit's
// caps so decode gets past the caps check and reports the decoder's own frame count.
TEST(EncodedSampleDecode, StreamOfTwentyNineFramesIsCounted) {
  EncodedSample sample;
  for (size_t index = 0; index < 29; ++index)
    ASSERT_TRUE(sample.retain(encoded_units()[index].get()));
  // A thirtieth access unit that holds no picture.
  ASSERT_TRUE(sample.retain(sized_sample(0, gst_sample_get_caps(encoded_units()[0].get())).get()));
  auto decoded = sample.decode(kWidth, kHeight);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "decoded 29 frames, expected 30");
}

// Decoding at 98 x 64 does not match the stream, so the failure comes back as an error with this
// prefix rather than as a frame of the wrong size.
TEST(EncodedSampleDecode, WrongSizeIsAnErrorNeverAFrame) {
  EncodedSample sample;
  for (size_t index = 0; index < 30; ++index)
    ASSERT_TRUE(sample.retain(encoded_units()[index].get()));
  auto decoded = sample.decode(kWidth + 2, kHeight);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().starts_with("encoded sample decode failed: ")) << decoded.error();
}

// Thirty 8-byte samples pass retention, but none carries caps, so decode stops at the caps check.
TEST(EncodedSampleDecode, SamplesWithoutCapsCannotBeDecoded) {
  EncodedSample sample;
  for (size_t index = 0; index < 30; ++index) ASSERT_TRUE(sample.retain(sized_sample(8).get()));
  auto decoded = sample.decode(kWidth, kHeight);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "encoded caps absent");
}

// Two frames whose RGB channels differ by `low` on all but `raised` channels, which
// differ by low + 1; alpha always differs, which must not count.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> frames_with_error(size_t pixels, int low,
                                                                        size_t raised) {
  // Both frames start at 100 in every byte; decoded RGB becomes 100 + low, plus one for the first
  // `raised` RGB channels in pixel order, while decoded alpha is set to 0.
  std::vector<uint8_t> readback(pixels * 4, 100);
  std::vector<uint8_t> decoded(pixels * 4, 100);
  // Counts RGB channels only, from 0 to 3 * pixels - 1; with raised = 104, pixels 0 to 33 are
  // raised on all three channels and pixel 34 on its first two.
  size_t channel_index = 0;
  for (size_t pixel = 0; pixel < pixels; ++pixel) {
    for (size_t channel = 0; channel < 3; ++channel, ++channel_index) {
      decoded[pixel * 4 + channel] =
          static_cast<uint8_t>(100 + low + (channel_index < raised ? 1 : 0));
    }
    decoded[pixel * 4 + 3] = 0;
  }
  return {readback, decoded};
}

TEST(Compare, RatioBoundaryAt25Decibels) {
  struct Case {
    int low;
    size_t raised;  // of 300 channels
    const char* printed;
    bool passes;
  };
  // MSE 196 gives 25.21 dB; 104 of 300 channels at 15 give MSE 206.05, 24.99 dB.
  const Case cases[] = {{14, 0, "PSNR=25.21 dB", true}, {14, 104, "PSNR=24.99 dB", false}};
  // compare prints one line on stderr whether the frame passes or fails, so each case checks the
  // exact text before checking the result.
  for (const auto& entry : cases) {
    auto [readback, decoded] = frames_with_error(100, entry.low, entry.raised);
    CaptureStderr();
    auto compared = qualification::compare(readback, decoded);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(
        log, std::string("Qualification: 30 H.264 frames decoded to EOS after live teardown; frame "
                         "30 RGB ") +
                 entry.printed + " against pre-encode readback (includes chroma subsampling)\n");
    EXPECT_EQ(compared.has_value(), entry.passes) << entry.printed;
    if (!entry.passes) {
      EXPECT_EQ(compared.error(), "encoded sample differs materially from the native scene");
    }
  }
}

// Identical RGB gives a mean squared error of zero, so the ratio is infinite and is printed as
// "inf"; the differing alpha does not count.
TEST(Compare, IdenticalFramesPassWithAnInfiniteRatio) {
  auto [readback, decoded] = frames_with_error(16, 0, 0);
  auto psnr = qualification::rgb_psnr(readback, decoded);
  ASSERT_TRUE(psnr);
  EXPECT_TRUE(std::isinf(*psnr));
  CaptureStderr();
  EXPECT_TRUE(qualification::compare(readback, decoded));
  EXPECT_NE(GetCapturedStderr().find("PSNR=inf dB"), std::string::npos);
}

TEST(Compare, FramesOfDifferentLengthOrEmptyAreRefused) {
  const std::vector<uint8_t> four(16, 0);
  const std::vector<uint8_t> five(20, 0);
  const std::vector<uint8_t> none;
  // Each pair holds pointers to the two frames; a length mismatch and empty frames give the same
  // error, and nothing is printed.
  for (auto [a, b] : {std::pair{&four, &five}, std::pair{&none, &none}, std::pair{&four, &none}}) {
    CaptureStderr();
    auto compared = qualification::compare(*a, *b);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_FALSE(compared);
    EXPECT_EQ(compared.error(), "qualification frame dimensions differ");
  }
}

}  // namespace
