// Decoder selection: descriptions, adapter-matched Windows decoders, the picture-order
// policy and the GPU memory probe.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "gst/element.hpp"
#include "input/graph.hpp"
#include "media/decoder.hpp"
#include "media/memory.hpp"
#include "standin.hpp"
#include "support.hpp"

namespace {

using input::MediaPath;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class Decoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// The index 4 names both the decoder (decoder4) and the sink (input4). The factory argument is
// given only for the two Windows paths, whose decoder is chosen at run time; every other path has
// a fixed decoder and passes an empty string.
TEST_F(Decoder, DecodeDescriptionsOfEveryPath) {
  struct Case {
    MediaPath path;
    const char* factory;
    const char* decoder;
  };
  const Case cases[] = {
      {MediaPath::NvidiaGl, "",
       "nvh264dec name=decoder4 ! video/x-raw(memory:GLMemory),format=NV12"},
      {MediaPath::VaGl, "",
       "vah264dec name=decoder4 ! video/x-raw(memory:DMABuf),format=DMA_DRM ! glupload"},
      {MediaPath::IntelVaGl, "", "vah264dec name=decoder4 ! video/x-raw,format=NV12 ! glupload"},
      {MediaPath::AppleGl, "", "vtdec_hw name=decoder4 ! video/x-raw,format=NV12 ! glupload"},
      {MediaPath::JetsonGl, "",
       "nvv4l2decoder name=decoder4 ! video/x-raw(memory:NVMM),format=NV12 ! nvvidconv ! "
       "video/x-raw,format=I420 ! glupload"},
      {MediaPath::AmdAmfGl, "d3d11h264device2dec",
       "d3d11h264device2dec name=decoder4 ! video/x-raw,format=NV12 ! glupload"},
      {MediaPath::IntelQsvGl, "qsvh264dec",
       "qsvh264dec name=decoder4 ! video/x-raw,format=NV12 ! glupload"},
      {MediaPath::SoftwareGl, "", "openh264dec name=decoder4 ! video/x-raw,format=I420 ! glupload"},
  };
  for (const auto& entry : cases) {
    // Labels each failure with the path being checked.
    SCOPED_TRACE(std::string(scene::name(entry.path)));
    EXPECT_EQ(media::decoder_description(entry.path, 4, entry.factory), entry.decoder);
    // Software decoding converts to RGBA on the CPU before the upload.
    const std::string decoded =
        entry.path == MediaPath::SoftwareGl
            ? "openh264dec name=decoder4 ! video/x-raw,format=I420 ! videoconvert ! "
              "video/x-raw,format=RGBA ! glupload"
            : entry.decoder;
    // With true the chain reads a file through filesrc and qtdemux and its sink syncs to the
    // clock. With false it depayloads RTP, waits for and requests a keyframe, and does not sync.
    // Both end in an appsink that holds one buffer and drops older ones.
    EXPECT_EQ(input::decode_description(entry.path, 4, true, entry.factory),
              std::string("filesrc name=fixture ! qtdemux ! h264parse ! ") + decoded +
                  " ! glcolorconvert ! appsink name=input4 sync=true async=false max-buffers=1 "
                  "drop=true");
    EXPECT_EQ(
        input::decode_description(entry.path, 4, false, entry.factory),
        std::string("rtph264depay wait-for-keyframe=true request-keyframe=true ! h264parse ! ") +
            decoded +
            " ! glcolorconvert ! appsink name=input4 sync=false async=false max-buffers=1 "
            "drop=true");
  }
}

// Only the two VA paths demand a memory type from their decoder: DMA-buf for VaGl and VAMemory for
// IntelVaGl. The other paths demand none.
TEST_F(Decoder, FixedFactoriesAndDemandedMemory) {
  struct Case {
    MediaPath path;
    const char* factory;
    const char* memory;
  };
  const Case cases[] = {{MediaPath::NvidiaGl, "nvh264dec", nullptr},
                        {MediaPath::VaGl, "vah264dec", "dmabuf"},
                        {MediaPath::IntelVaGl, "vah264dec", "VAMemory"},
                        {MediaPath::AppleGl, "vtdec_hw", nullptr},
                        {MediaPath::JetsonGl, "nvv4l2decoder", nullptr},
                        {MediaPath::SoftwareGl, "openh264dec", nullptr}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(std::string(scene::name(entry.path)));
    EXPECT_EQ(media::decoder_factory(entry.path), entry.factory);
    auto memory = media::demanded_decoder_memory(entry.path);
    // A null entry means no demand is expected, so the optional must be empty.
    if (entry.memory == nullptr) {
      EXPECT_FALSE(memory);
    } else {
      EXPECT_EQ(memory, entry.memory);
    }
  }
}

// Two AMD adapters: the family decoder sits on adapter 5, a per-adapter variant on 7,
// and a decoder of another codec (not a candidate) also on 7.
void register_two_amd_adapters(int64_t encoder_luid) {
  // The encoder is registered with adapter 0, and its LUID is then set to the value under test.
  standin::register_element(standin::encoder("amfh264enc", 0));
  standin::set_adapter_luid("amfh264enc", encoder_luid);
  standin::register_element(standin::decoder("d3d11h264dec", 5));
  // A per-adapter VP9 decoder on adapter 7 shares the adapter but not the codec, so it must never
  // be chosen.
  standin::register_element(standin::decoder("d3d11vp9device1dec", 7));
  standin::register_element(standin::decoder("d3d11h264device1dec", 7));
}

// With the encoder on adapter 7, the H.264 decoder on 7 is chosen over the family decoder on 5.
// The choice is reported as a single stderr line.
TEST_F(Decoder, WindowsDecoderIsTheOneOnTheEncodersAdapter) {
  register_two_amd_adapters(7);
  CaptureStderr();
  auto factory = media::decoder_factory(MediaPath::AmdAmfGl);
  const std::string log = GetCapturedStderr();
  ASSERT_TRUE(factory) << factory.error();
  EXPECT_EQ(*factory, "d3d11h264device1dec");
  EXPECT_EQ(log,
            "Windows hardware codecs: decoder=d3d11h264device1dec; encoder=amfh264enc; "
            "adapterLuid=7\n");
}

// No H.264 decoder sits on adapter -3. The error names the family decoder and the encoder, and
// prints the LUID as a signed decimal.
TEST_F(Decoder, WindowsDecoderWithoutMatchNamesFamilyEncoderAndNegativeLuid) {
  register_two_amd_adapters(-3);
  auto factory = media::decoder_factory(MediaPath::AmdAmfGl);
  ASSERT_FALSE(factory);
  EXPECT_EQ(factory.error(), "no d3d11h264dec hardware decoder matches amfh264enc adapter LUID -3");
}

TEST_F(Decoder, WindowsPathWithoutUsableEncoder) {
  // Only this test touches the QSV family: first it is absent, then its encoder has no
  // adapter identity.
  auto missing = media::decoder_factory(MediaPath::IntelQsvGl);
  // With no QSV encoder registered, the error wraps the element factory's own failure text.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Windows hardware path requires qsvh264enc: Failed to find element factory with name "
            "'qsvh264enc' for creating element");

  // The encoder now exists but has no adapter LUID, so the decoder on adapter 1 cannot be matched.
  standin::register_element(standin::encoder("qsvh264enc", std::nullopt));
  standin::register_element(standin::decoder("qsvh264dec", 1));
  auto no_luid = media::decoder_factory(MediaPath::IntelQsvGl);
  ASSERT_FALSE(no_luid);
  EXPECT_EQ(no_luid.error(), "qsvh264enc is missing required adapter-luid");
}

// The LUID is returned as signed decimal text only when the element's class has an adapter LUID.
// For a plain identity element it is empty.
TEST_F(Decoder, AdapterLuidInDecimalOnlyWhereTheClassHasIt) {
  standin::register_element(standin::decoder("luiddec_negative", -42));
  auto negative = gst::make_element("luiddec_negative");
  ASSERT_TRUE(negative);
  EXPECT_EQ(media::adapter_luid(negative->get()), "-42");
  auto identity = gst::make_element("identity");
  ASSERT_TRUE(identity);
  EXPECT_FALSE(media::adapter_luid(identity->get()));
}

TEST_F(Decoder, PictureOrderPolicy) {
  standin::Spec obeying = standin::decoder("complying264dec", std::nullopt);
  obeying.properties.push_back({"compliance", standin::Kind::Compliance, 2});
  standin::register_element(obeying);
  standin::Spec stubborn = standin::decoder("stubborn264dec", std::nullopt);
  stubborn.properties.push_back({"compliance", standin::Kind::Compliance, 0});
  stubborn.ignore_compliance_writes = true;
  standin::register_element(stubborn);

  auto decoder = gst::make_element("complying264dec");
  ASSERT_TRUE(decoder);
  // No requested policy leaves the decoder alone and reports that nothing was applied.
  auto untouched = media::apply_picture_order(decoder->get(), std::nullopt);
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(*untouched);
  // The result names the value applied: "auto" when reordering is wanted, "flexible" when it is
  // not.
  for (auto [reorder, nick] : {std::pair{true, "auto"}, std::pair{false, "flexible"}}) {
    auto applied = media::apply_picture_order(decoder->get(), reorder);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, nick);
  }

  auto refusing = gst::make_element("stubborn264dec");
  ASSERT_TRUE(refusing);
  // When the decoder does not take the requested setting, an error is returned rather than a
  // value.
  auto rejected = media::apply_picture_order(refusing->get(), false);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "H.264 decoder rejected the requested picture order policy");

  // The real software decoder has no such setting: nothing applied, nothing reported.
  auto software = gst::make_element("openh264dec");
  ASSERT_TRUE(software);
  auto none = media::apply_picture_order(software->get(), true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Runs "videotestsrc ! identity name=decoder0 ! fakesink" with a memory demand on the
// identity's src pad; returns how many buffers reached the sink.
int run_with_memory_demand(const char* memory_type, const gst::SharedFailure& failure) {
  // Only three small frames are produced, so a run that passes everything finishes quickly.
  auto pipeline = support::launch(
      "videotestsrc num-buffers=3 ! video/x-raw,width=32,height=16 ! identity name=decoder0 ! "
      "fakesink name=sink signal-handoffs=true");
  auto decoder =
      gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "decoder0"));
  auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
  // Installs the memory check on the identity's "src" pad and hands back the element it was given.
  // Failures are written into the shared failure cell.
  auto required = media::require_memory(decoder, "src", memory_type, failure);
  EXPECT_TRUE(required);
  if (required) {
    EXPECT_EQ(required->get(), decoder.get());
  }
  int delivered = 0;
  // The sink's handoff signal counts every buffer that got past the check.
  g_signal_connect(sink.get(), "handoff",
                   G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer count) {
                     ++*static_cast<int*>(count);
                   }),
                   &delivered);
  // Dropping every buffer leaves the sink without preroll, so EOS never comes.
  support::play_to_end(pipeline.get(), std::chrono::seconds(2));
  return delivered;
}

// videotestsrc produces system memory, so a DMA-buf demand drops all three buffers. The failure
// cell lists the memory types that were actually seen.
TEST_F(Decoder, MemoryProbeDropsBuffersOfTheWrongType) {
  auto failure = gst::make_failure_cell();
  EXPECT_EQ(run_with_memory_demand("dmabuf", failure), 0);
  EXPECT_EQ(failure->read(),
            "decoder0 did not produce required dmabuf memory; observed [\"SystemMemory\"]");
}

// Matching memory lets all three buffers through. The observation is logged once, not once per
// buffer: a second search that starts past the first match must find nothing.
TEST_F(Decoder, MemoryProbePassesAndReportsOnce) {
  auto failure = gst::make_failure_cell();
  CaptureStderr();
  const int delivered = run_with_memory_demand("SystemMemory", failure);
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(delivered, 3);
  EXPECT_FALSE(failure->read());
  const std::string line = "decoder0 observed SystemMemory memory: video/x-raw";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

// A pad name the element lacks is refused at once, before any probe is installed.
TEST_F(Decoder, MemoryProbeNeedsTheNamedPad) {
  auto element = gst::make_element("identity", "decoder1");
  ASSERT_TRUE(element);
  auto missing = media::require_memory(*element, "video_src", "dmabuf", gst::make_failure_cell());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "required GPU memory-probe pad missing");
}

}  // namespace
