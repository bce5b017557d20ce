// Media paths: the per-path table, encoder stage fragments byte for byte, bit rate
// units, rate control and remote tuning on stand-in and real encoders, memory
// requirements on real GL pipelines, and GL display selection.
#include <gst/gl/gl.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "gst/element.hpp"
#include "gst/factory.hpp"
#include "media/decoder.hpp"
#include "media/media_path.hpp"
#include "standin.hpp"
#include "support.hpp"

namespace {

using media::MediaPath;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// All eight media paths in one list, so the per-path tests cover each of them.
constexpr MediaPath kAllPaths[] = {
    MediaPath::NvidiaGl, MediaPath::VaGl,     MediaPath::IntelVaGl,  MediaPath::AppleGl,
    MediaPath::JetsonGl, MediaPath::AmdAmfGl, MediaPath::IntelQsvGl, MediaPath::SoftwareGl};

// Every hardware element an encoder stage names, as pass-through stand-ins.
void register_hardware_stand_ins() {
  // These standin elements take the hardware elements' factory names, so the stages parse and run
  // on a machine without that hardware. openh264enc is not registered here, so the real element is
  // used.
  for (const char* encoder : {"nvcudah264enc", "vah264enc", "vah264lpenc", "vtenc_h264_hw",
                              "nvv4l2h264enc", "amfh264enc", "qsvh264enc"}) {
    standin::register_element(standin::encoder(encoder));
  }
  for (const char* filter : {"vapostproc", "nvvidconv"}) {
    // The filters start from a decoder spec and are then classed and flagged as hardware video
    // converters.
    standin::Spec spec = standin::decoder(filter, std::nullopt);
    spec.klass = "Filter/Converter/Video/Hardware";
    spec.converter = true;
    standin::register_element(spec);
  }
}

class Media : public ::testing::Test {
 protected:
  // Initialisation and registration run once per suite, and the registered elements stay available
  // to every test in it.
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    register_hardware_stand_ins();
  }
};

TEST_F(Media, PathTable) {
  struct Case {
    MediaPath path;
    const char* encoder;
    const char* decoder;
    const char* extra;
    const char* extra_message;
  };
  // Only the VA and Jetson paths need an extra element, and each carries the message reported when
  // that element is missing.
  const Case cases[] = {
      {MediaPath::NvidiaGl, "nvcudah264enc", "nvh264dec", nullptr, nullptr},
      {MediaPath::VaGl, "vah264enc", "vah264dec", "vapostproc", "VA GPU path requires vapostproc"},
      {MediaPath::IntelVaGl, "vah264lpenc", "vah264dec", nullptr, nullptr},
      {MediaPath::AppleGl, "vtenc_h264_hw", "vtdec_hw", nullptr, nullptr},
      {MediaPath::JetsonGl, "nvv4l2h264enc", "nvv4l2decoder", "nvvidconv",
       "Jetson NVMM/GL path requires nvvidconv"},
      {MediaPath::AmdAmfGl, "amfh264enc", "d3d11h264dec", nullptr, nullptr},
      {MediaPath::IntelQsvGl, "qsvh264enc", "qsvh264dec", nullptr, nullptr},
      {MediaPath::SoftwareGl, "openh264enc", "openh264dec", nullptr, nullptr},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(std::string(scene::name(entry.path)));
    EXPECT_EQ(media::encoder_element(entry.path), entry.encoder);
    EXPECT_EQ(media::decoder_element(entry.path), entry.decoder);
    auto extra = media::extra_required_element(entry.path);
    EXPECT_EQ(extra.has_value(), entry.extra != nullptr);
    if (extra && entry.extra) {
      EXPECT_EQ(extra->element, entry.extra);
      EXPECT_EQ(extra->message, entry.extra_message);
    }
    // For every path, decoder_path keeps the path when its flag is false and falls back to
    // SoftwareGl when it is true.
    EXPECT_EQ(media::decoder_path(entry.path, false), entry.path);
    EXPECT_EQ(media::decoder_path(entry.path, true), MediaPath::SoftwareGl);
  }
}

TEST_F(Media, Notices) {
  const std::string windows =
      "Provisional Windows AMF/QSV path: hardware codecs and vendor-checked WGL; CPU-accessible "
      "NV12 staging, no zero-copy or platform qualification claim.";
  // NvidiaGl has no notice whatever reason is given; the reason appears only in the SoftwareGl
  // warning, after "reason=".
  EXPECT_FALSE(media::notice(MediaPath::NvidiaGl, "ignored"));
  EXPECT_EQ(media::notice(MediaPath::VaGl, ""),
            "Experimental VA/GL path: DMA-BUF decode/import and GL RGBA export through native VA "
            "colour conversion; GPU copies/synchronization still require qualification.");
  EXPECT_EQ(
      media::notice(MediaPath::IntelVaGl, ""),
      "Experimental Intel VA/GL path: hardware codecs and native GL with explicit CPU staging "
      "at decode/upload and download/encode boundaries; not a DMA-BUF-only path.");
  EXPECT_EQ(media::notice(MediaPath::AppleGl, ""),
            "Experimental Apple VideoToolbox/CGL path: HW-only codecs with explicit CPU-accessible "
            "NV12 staging; CBR may be emulated by VideoToolbox on Intel/older macOS; no hardware "
            "qualification or zero-copy claim without platform evidence.");
  EXPECT_EQ(media::notice(MediaPath::JetsonGl, ""),
            "Experimental Jetson NVMM/GL path: hardware V4L2 codecs and NVIDIA GL with explicit "
            "CPU-accessible staging; not a zero-copy or performance qualification claim.");
  // AMF and QSV share one notice.
  EXPECT_EQ(media::notice(MediaPath::AmdAmfGl, ""), windows);
  EXPECT_EQ(media::notice(MediaPath::IntelQsvGl, ""), windows);
  EXPECT_EQ(media::notice(MediaPath::SoftwareGl, "no GPU in CI"),
            "WARNING: deliberate software codec/rendering mode; hardware qualification is false; "
            "reason=no GPU in CI");
}

TEST_F(Media, BitrateUnitsAndSaturation) {
  struct Case {
    MediaPath path;
    uint32_t kbps;
    uint32_t written;
  };
  // Written value = kbps × 1000 / bitrate_unit, rounded down and capped at 4294967295. NvidiaGl
  // (unit 1024): 5000 → 5000000/1024 = 4882, and 9 → 8. SoftwareGl (unit 1): 4294967 → 4294967000
  // fits, but 4294968 would give 4294968000 and saturates. NvidiaGl's 4294967295 → 4194303999
  // shows the product is not limited to 32 bits.
  const Case cases[] = {
      {MediaPath::NvidiaGl, 9, 8},
      {MediaPath::NvidiaGl, 11, 10},
      {MediaPath::NvidiaGl, 5000, 4882},
      {MediaPath::NvidiaGl, 4294967295u, 4194303999u},
      {MediaPath::VaGl, 9, 9},
      {MediaPath::IntelVaGl, 5000, 5000},
      {MediaPath::AppleGl, 9, 9},
      {MediaPath::AmdAmfGl, 4294967295u, 4294967295u},
      {MediaPath::IntelQsvGl, 2500, 2500},
      {MediaPath::JetsonGl, 2500, 2500000},
      {MediaPath::SoftwareGl, 9, 9000},
      {MediaPath::SoftwareGl, 4294967, 4294967000u},
      {MediaPath::SoftwareGl, 4294968, 4294967295u},
      {MediaPath::SoftwareGl, 5000000, 4294967295u},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(media::encoder_bitrate(entry.path, entry.kbps), entry.written)
        << scene::name(entry.path) << " " << entry.kbps;
  }
  // The divisor of the table above for each path: 1024 for NvidiaGl, 1000 for AppleGl, 1 for
  // SoftwareGl and JetsonGl.
  EXPECT_EQ(media::bitrate_unit(MediaPath::NvidiaGl), 1024u);
  EXPECT_EQ(media::bitrate_unit(MediaPath::AppleGl), 1000u);
  EXPECT_EQ(media::bitrate_unit(MediaPath::SoftwareGl), 1u);
  EXPECT_EQ(media::bitrate_unit(MediaPath::JetsonGl), 1u);
}

TEST_F(Media, EncoderFragmentsWithoutLevel) {
  struct Case {
    MediaPath path;
    const char* fragment;
  };
  // Fixed inputs: name "enc", 5000 kbps, key-frame interval 30 and no level. The name is the
  // encoder's name= and, on AMF, the prefix of "<name>_codec_caps". Every path but NvidiaGl and
  // SoftwareGl has a gldownload named handoff.
  const Case cases[] = {
      {MediaPath::NvidiaGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12 ! nvcudah264enc name=enc "
       "bitrate=4882 preset=p4 tune=low-latency b-frames=0 gop-size=30"},
      {MediaPath::VaGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=BGRA ! gldownload name=handoff ! "
       "video/x-raw(memory:DMABuf),format=DMA_DRM ! vapostproc ! "
       "video/x-raw(memory:VAMemory),format=NV12,colorimetry=bt709 ! vah264enc name=enc "
       "bitrate=5000 rate-control=cbr b-frames=0 key-int-max=30"},
      {MediaPath::IntelVaGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12 ! gldownload name=handoff ! "
       "video/x-raw,format=NV12 ! vah264lpenc name=enc bitrate=5000 rate-control=cbr b-frames=0 "
       "key-int-max=30"},
      {MediaPath::AppleGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12 ! gldownload name=handoff ! "
       "video/x-raw,format=NV12 ! vtenc_h264_hw name=enc bitrate=5000 rate-control=cbr "
       "realtime=true allow-frame-reordering=false max-keyframe-interval=30"},
      {MediaPath::JetsonGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=I420 ! gldownload name=handoff ! "
       "video/x-raw,format=I420 ! nvvidconv ! video/x-raw(memory:NVMM),format=NV12 ! "
       "nvv4l2h264enc name=enc bitrate=5000000 control-rate=constant_bitrate num-B-Frames=0 "
       "iframeinterval=30 idrinterval=30 insert-sps-pps=true"},
      {MediaPath::AmdAmfGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12 ! gldownload name=handoff ! "
       "video/x-raw,format=NV12 ! amfh264enc name=enc bitrate=5000 rate-control=cbr "
       "usage=ultra-low-latency gop-size=30 ! capsfilter name=enc_codec_caps "
       "caps=\"video/x-h264,profile=constrained-baseline\""},
      {MediaPath::IntelQsvGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12 ! gldownload name=handoff ! "
       "video/x-raw,format=NV12 ! qsvh264enc name=enc bitrate=5000 rate-control=cbr b-frames=0 "
       "gop-size=30"},
      {MediaPath::SoftwareGl,
       "gldownload ! video/x-raw,format=RGBA ! videoconvert ! video/x-raw,format=I420 ! "
       "openh264enc name=enc bitrate=5000000 max-bitrate=5000000 "
       "complexity=low rate-control=bitrate enable-frame-skip=false gop-size=30"},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(media::encoder_pipeline(entry.path, "enc", 5000, 30, std::nullopt), entry.fragment)
        << scene::name(entry.path);
  }
}

TEST_F(Media, EncoderFragmentsWithLevel) {
  struct Case {
    MediaPath path;
    const char* fragment;
  };
  // Compared with the table above, a level adds colorimetry=bt709 to the GL caps of each path
  // whose caps lacked it and adds max-frame-size=200000 on IntelVaGl. It appears as
  // level=(string)4 only in the AMF codec caps. SoftwareGl changes only in name and bit rate, and
  // NvidiaGl's 2000 kbps becomes 1953.
  const Case cases[] = {
      {MediaPath::NvidiaGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12,colorimetry=bt709 ! "
       "nvcudah264enc name=encoder bitrate=1953 preset=p4 tune=low-latency b-frames=0 "
       "gop-size=25"},
      {MediaPath::VaGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=BGRA ! gldownload name=handoff ! "
       "video/x-raw(memory:DMABuf),format=DMA_DRM ! vapostproc ! "
       "video/x-raw(memory:VAMemory),format=NV12,colorimetry=bt709 ! vah264enc name=encoder "
       "bitrate=2000 rate-control=cbr b-frames=0 key-int-max=25"},
      {MediaPath::IntelVaGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12,colorimetry=bt709 ! gldownload "
       "name=handoff ! video/x-raw,format=NV12 ! vah264lpenc name=encoder bitrate=2000 "
       "rate-control=cbr b-frames=0 key-int-max=25 max-frame-size=200000"},
      {MediaPath::AppleGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12,colorimetry=bt709 ! gldownload "
       "name=handoff ! video/x-raw,format=NV12 ! vtenc_h264_hw name=encoder bitrate=2000 "
       "rate-control=cbr realtime=true allow-frame-reordering=false max-keyframe-interval=25"},
      {MediaPath::JetsonGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=I420,colorimetry=bt709 ! gldownload "
       "name=handoff ! video/x-raw,format=I420 ! nvvidconv ! video/x-raw(memory:NVMM),format=NV12 "
       "! nvv4l2h264enc name=encoder bitrate=2000000 control-rate=constant_bitrate num-B-Frames=0 "
       "iframeinterval=25 idrinterval=25 insert-sps-pps=true"},
      {MediaPath::AmdAmfGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12,colorimetry=bt709 ! gldownload "
       "name=handoff ! video/x-raw,format=NV12 ! amfh264enc name=encoder bitrate=2000 "
       "rate-control=cbr usage=ultra-low-latency gop-size=25 ! capsfilter "
       "name=encoder_codec_caps "
       "caps=\"video/x-h264,profile=constrained-baseline,level=(string)4\""},
      {MediaPath::IntelQsvGl,
       "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12,colorimetry=bt709 ! gldownload "
       "name=handoff ! video/x-raw,format=NV12 ! qsvh264enc name=encoder bitrate=2000 "
       "rate-control=cbr b-frames=0 gop-size=25"},
      {MediaPath::SoftwareGl,
       "gldownload ! video/x-raw,format=RGBA ! videoconvert ! video/x-raw,format=I420 ! "
       "openh264enc name=encoder bitrate=2000000 max-bitrate=2000000 "
       "complexity=low rate-control=bitrate enable-frame-skip=false gop-size=25"},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(media::encoder_pipeline(entry.path, "encoder", 2000, 25, "4"), entry.fragment)
        << scene::name(entry.path);
  }
  // The frame size cap saturates like the bit rate.
  EXPECT_NE(media::encoder_pipeline(MediaPath::IntelVaGl, "e", 50000000, 30, "4")
                .find(" max-frame-size=4294967295"),
            std::string::npos);
}

// GStreamer before 1.24 knows no DMA_DRM video format, so the "va_gl" stage, which
// downloads into DMA_DRM DMABuf caps, cannot be linked with this machine's gldownload.
bool links_here(MediaPath path) {
  // Every path but VaGl links; VaGl links only where this GStreamer knows the DMA_DRM format.
  return path != MediaPath::VaGl ||
         gst_video_format_from_string("DMA_DRM") != GST_VIDEO_FORMAT_UNKNOWN;
}

// The stage parsed into a bin; where it cannot be linked here, the named encoder alone
// with the fragment's bit rate, so that tuning still runs on the path's own element.
gst::Ref<GstElement> parse_stage(MediaPath path, uint32_t kbps,
                                 std::optional<std::string_view> level) {
  // The fallback bin holds only the encoder, named "encoder" as in the fragments and given the
  // bitrate the fragment would write, so tuning and property checks still find it.
  if (!links_here(path)) {
    auto bin = gst::Ref<GstElement>::adopt(gst_bin_new(nullptr));
    auto encoder = gst::make_element(std::string(media::encoder_element(path)), "encoder");
    EXPECT_TRUE(encoder);
    g_object_set(encoder->get(), "bitrate", media::encoder_bitrate(path, kbps), nullptr);
    gst_bin_add(GST_BIN(bin.get()), encoder->get());
    return bin;
  }
  // A failed parse is recorded, and an empty Ref is returned for callers to test with ASSERT_TRUE.
  auto bin = gst::parse_bin(media::encoder_pipeline(path, "encoder", kbps, 30, level), true);
  EXPECT_TRUE(bin) << scene::name(path) << ": " << (bin ? "" : bin.error());
  return bin ? *bin : gst::Ref<GstElement>();
}

gst::Ref<GstElement> child(GstElement* bin, const char* name) {
  // gst_bin_get_by_name returns a new reference, which adopt takes over; a name not found gives an
  // empty Ref.
  return gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
}

TEST_F(Media, EveryFragmentParsesIntoAStageWithItsNamedElements) {
  for (MediaPath path : kAllPaths) {
    for (std::optional<std::string_view> level :
         {std::optional<std::string_view>(), std::optional<std::string_view>("4")}) {
      SCOPED_TRACE(std::string(scene::name(path)) + (level ? " with level" : ""));
      // Unlinkable paths are skipped here, because the fallback bin has neither a handoff nor a
      // caps element to check.
      if (!links_here(path)) continue;
      auto stage = parse_stage(path, 2000, level);
      ASSERT_TRUE(stage);
      auto encoder = child(stage.get(), "encoder");
      ASSERT_TRUE(encoder);
      EXPECT_EQ(gst::factory_name(encoder.get()), media::encoder_element(path));
      // NvidiaGl has no gldownload and SoftwareGl's is unnamed, so only the other paths expose
      // "handoff".
      const bool downloads = path != MediaPath::NvidiaGl && path != MediaPath::SoftwareGl;
      EXPECT_EQ(static_cast<bool>(child(stage.get(), "handoff")), downloads);
      auto codec_caps = child(stage.get(), "encoder_codec_caps");
      EXPECT_EQ(static_cast<bool>(codec_caps), path == MediaPath::AmdAmfGl);
      if (codec_caps) {
        GstCaps* caps = nullptr;
        // g_object_get returns its own caps reference, which is released once the caps are
        // printed.
        g_object_get(codec_caps.get(), "caps", &caps, nullptr);
        gst::CString text(gst_caps_to_string(caps));
        gst_caps_unref(caps);
        // gst_caps_to_string adds the (string) type to profile and keeps it on level.
        EXPECT_EQ(std::string(text.get()),
                  level ? "video/x-h264, profile=(string)constrained-baseline, level=(string)4"
                        : "video/x-h264, profile=(string)constrained-baseline");
      }
    }
  }
}

std::string string_property(GstElement* element, const char* name) {
  GParamSpec* spec = gst::find_property(element, name);
  // "<absent>" lets a test tell a missing property apart from an empty string value.
  if (spec == nullptr) return "<absent>";
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element), name, &value);
  std::string text;
  // Enums are reported by nick, the word the fragments use, such as "cbr", and strings as they
  // are. Any other type is reported by GLib's printed value contents.
  if (G_VALUE_HOLDS_ENUM(&value)) {
    auto* enum_class = static_cast<GEnumClass*>(g_type_class_ref(spec->value_type));
    text = g_enum_get_value(enum_class, g_value_get_enum(&value))->value_nick;
    g_type_class_unref(enum_class);
  } else if (G_VALUE_HOLDS_STRING(&value)) {
    text = gst::to_string(g_value_get_string(&value));
  } else {
    gst::CString contents(g_strdup_value_contents(&value));
    text = contents.get();
  }
  g_value_unset(&value);
  return text;
}

// Reads any numeric property as guint64 through GValue transformation, so uint, int and uint64
// properties compare alike. The property must exist, because find_property's result is
// dereferenced without a check.
guint64 number_property(GstElement* element, const char* name) {
  GValue value = G_VALUE_INIT;
  GValue number = G_VALUE_INIT;
  g_value_init(&value, gst::find_property(element, name)->value_type);
  g_value_init(&number, G_TYPE_UINT64);
  g_object_get_property(G_OBJECT(element), name, &value);
  g_value_transform(&value, &number);
  const guint64 result = g_value_get_uint64(&number);
  g_value_unset(&value);
  g_value_unset(&number);
  return result;
}

TEST_F(Media, RemoteTuningOfEveryPath) {
  struct Case {
    MediaPath path;
    uint32_t kbps;
    const char* error;            // nullptr: tuning succeeds
    const char* buffer_property;  // the ~100 ms buffer, if the path has one
    guint64 buffer;
  };
  const char* too_small = "remote bitrate is too small for the selected encoder buffer budget";
  // The expected buffers are a tenth of the written bit rate, rounded down. NvidiaGl at 11 kbps
  // writes 10, giving 1; VaGl at 2000 gives 200; IntelVaGl at 1234 gives 123. At 9 kbps both
  // NvidiaGl (written 8) and AppleGl (written 9) are refused as too small, while SoftwareGl
  // accepts 9.
  const Case cases[] = {
      {MediaPath::NvidiaGl, 9, too_small, nullptr, 0},
      {MediaPath::AppleGl, 9, too_small, nullptr, 0},
      {MediaPath::SoftwareGl, 9, nullptr, nullptr, 0},
      {MediaPath::NvidiaGl, 11, nullptr, "vbv-buffer-size", 1},
      {MediaPath::VaGl, 2000, nullptr, "cpb-size", 200},
      {MediaPath::IntelVaGl, 1234, nullptr, "cpb-size", 123},
      {MediaPath::JetsonGl, 2000, nullptr, nullptr, 0},
      {MediaPath::AmdAmfGl, 2000, nullptr, nullptr, 0},
      {MediaPath::IntelQsvGl, 10, nullptr, nullptr, 0},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(std::string(scene::name(entry.path)) + " " + std::to_string(entry.kbps));
    // Every case runs with level "4", so the IntelVaGl stage also carries max-frame-size.
    auto stage = parse_stage(entry.path, entry.kbps, "4");
    ASSERT_TRUE(stage);
    auto encoder = child(stage.get(), "encoder");
    // The stage must start from the bitrate that encoder_bitrate computes, so tuning starts from a
    // known value.
    EXPECT_EQ(number_property(encoder.get(), "bitrate"),
              media::encoder_bitrate(entry.path, entry.kbps));
    auto tuned = media::tune_remote_encoder(entry.path, encoder.get());
    if (entry.error != nullptr) {
      ASSERT_FALSE(tuned);
      EXPECT_EQ(tuned.error(), entry.error);
      continue;
    }
    ASSERT_TRUE(tuned) << tuned.error();
    // 200000000 ns means at least 200 ms between forced key units; every path that tunes
    // successfully must set it.
    EXPECT_EQ(number_property(encoder.get(), "min-force-key-unit-interval"), 200000000u);
    // The real openh264enc has neither buffer property, so the per-property checks run only on the
    // standin elements. On those, every buffer property but the expected one must stay 0.
    const bool stand_in = entry.path != MediaPath::SoftwareGl;
    for (const char* property : {"vbv-buffer-size", "cpb-size"}) {
      if (!stand_in) break;
      const bool expected =
          entry.buffer_property != nullptr && std::string(entry.buffer_property) == property;
      EXPECT_EQ(number_property(encoder.get(), property), expected ? entry.buffer : 0u) << property;
    }
  }
}

TEST_F(Media, RateControlVocabularyPerPath) {
  for (MediaPath path : kAllPaths) {
    SCOPED_TRACE(std::string(scene::name(path)));
    // A bare encoder outside any stage, so only configure_rate_control sets its mode.
    auto encoder = gst::make_element(std::string(media::encoder_element(path)));
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(media::configure_rate_control(path, encoder->get()));
    if (path == MediaPath::SoftwareGl) {
      EXPECT_EQ(string_property(encoder->get(), "rate-control"), "bitrate");
    } else if (path == MediaPath::JetsonGl) {
      EXPECT_EQ(string_property(encoder->get(), "control-rate"), "constant_bitrate");
      // Jetson's mode goes into control-rate, and the generic rate-control string is left empty.
      EXPECT_EQ(string_property(encoder->get(), "rate-control"), "");
    } else {
      EXPECT_EQ(string_property(encoder->get(), "rate-control"), "cbr");
    }
  }
  auto plain = gst::make_element("identity");
  ASSERT_TRUE(plain);
  // An element without the property is refused, with its factory name in the message.
  auto refused = media::configure_rate_control(MediaPath::SoftwareGl, plain->get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "identity has no property rate-control");
}

TEST_F(Media, PublishedLocalEncoderGetsRateControlAndKeyUnitFloor) {
  auto encoder = gst::make_element("openh264enc");
  ASSERT_TRUE(encoder);
  // The encoder starts in a different mode, so the test shows that configure_published_encoder
  // overwrites it.
  gst_util_set_object_arg(G_OBJECT(encoder->get()), "rate-control", "quality");
  ASSERT_TRUE(media::configure_published_encoder(MediaPath::SoftwareGl, encoder->get()));
  EXPECT_EQ(string_property(encoder->get(), "rate-control"), "bitrate");
  EXPECT_EQ(number_property(encoder->get(), "min-force-key-unit-interval"), 200000000u);
}

// ---- memory requirements on running GL pipelines ----

struct StageRun {
  // outcome is play_to_end's result, empty on success; delivered counts sink handoffs; log holds
  // the captured standard error.
  std::string outcome;
  int delivered = 0;
  std::string log;
};

// Runs RGBA GL test frames through a path's encoder stage (stand-in encoder) with the
// path's memory requirements installed.
StageRun run_stage(MediaPath path, const gst::SharedFailure& failure, bool remote,
                   const std::string& source) {
  // The source feeds the path's stage into a counting sink. The stage keeps the name "encoder",
  // which install_memory_requirements looks up.
  auto pipeline = support::launch(source + " ! " +
                                  media::encoder_pipeline(path, "encoder", 2000, 30, std::nullopt) +
                                  " ! fakesink name=sink signal-handoffs=true");
  StageRun run;
  // The requirements are installed before the pipeline plays.
  auto installed =
      media::install_memory_requirements(path, GST_BIN(pipeline.get()), "encoder", failure, remote);
  EXPECT_TRUE(installed) << (installed ? "" : installed.error());
  auto sink = child(pipeline.get(), "sink");
  g_signal_connect(sink.get(), "handoff",
                   G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer count) {
                     ++*static_cast<int*>(count);
                   }),
                   &run.delivered);
  // Standard error is captured over the whole run, for tests that read what the stage logs.
  CaptureStderr();
  run.outcome = support::play_to_end(pipeline.get(), std::chrono::seconds(10));
  run.log = GetCapturedStderr();
  return run;
}

// Three 64×48 RGBA frames in GL memory, the input the GL stages expect.
constexpr const char* kGlFrames =
    "gltestsrc num-buffers=3 ! video/x-raw(memory:GLMemory),format=RGBA,width=64,height=48";

TEST_F(Media, NvidiaEncoderTakesTwoGlPlanes) {
  // A fresh failure cell per run; read() stays empty unless a requirement fails.
  auto failure = gst::make_failure_cell();
  auto run = run_stage(MediaPath::NvidiaGl, failure, false, kGlFrames);
  EXPECT_EQ(run.outcome, "");
  EXPECT_EQ(run.delivered, 3);
  EXPECT_FALSE(failure->read());
}

TEST_F(Media, NvidiaEncoderDropsSystemMemoryFrames) {
  struct Case {
    bool remote;
    const char* message;
  };
  // The same refusal with and without remote; only the message prefix differs.
  for (const Case& entry : {Case{false, "NV12 encoder input is not two GL memory planes"},
                            Case{true, "remote NV12 encoder input is not two GL memory planes"}}) {
    auto failure = gst::make_failure_cell();
    // NV12 in system memory, not GL memory, goes straight into the encoder.
    auto pipeline = support::launch(
        "videotestsrc num-buffers=3 ! video/x-raw,format=NV12,width=64,height=48 ! "
        "nvcudah264enc name=encoder ! fakesink name=sink signal-handoffs=true");
    ASSERT_TRUE(media::install_memory_requirements(MediaPath::NvidiaGl, GST_BIN(pipeline.get()),
                                                   "encoder", failure, entry.remote));
    int delivered = 0;
    g_signal_connect(child(pipeline.get(), "sink").get(), "handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer count) {
                       ++*static_cast<int*>(count);
                     }),
                     &delivered);
    // Two seconds are enough because no frame is delivered; the outcome is ignored, and only the
    // count and the failure cell are checked.
    support::play_to_end(pipeline.get(), std::chrono::seconds(2));
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(failure->read(), entry.message);
  }
}

TEST_F(Media, IntelVaHandoffCarriesGlPboMemory) {
  auto failure = gst::make_failure_cell();
  auto run = run_stage(MediaPath::IntelVaGl, failure, false, kGlFrames);
  EXPECT_EQ(run.outcome, "");
  EXPECT_EQ(run.delivered, 3);
  EXPECT_FALSE(failure->read()) << *failure->read();
  // The memory kind is logged once: a second search after the first match must fail, although
  // three frames pass.
  const std::string line = "handoff observed GLMemoryPBO memory: video/x-raw";
  const auto first = run.log.find(line);
  ASSERT_NE(first, std::string::npos) << run.log;
  EXPECT_EQ(run.log.find(line, first + 1), std::string::npos) << run.log;
}

TEST_F(Media, MemoryRequirementsNeedTheStageElements) {
  // A bin with none of the stage elements.
  auto empty = gst::parse_bin("identity", false);
  ASSERT_TRUE(empty);
  // VaGl and IntelVaGl first look up the element named handoff, while NvidiaGl looks up the
  // encoder by the name passed in.
  for (MediaPath path : {MediaPath::VaGl, MediaPath::IntelVaGl}) {
    auto missing = media::install_memory_requirements(path, GST_BIN(empty->get()), "encoder",
                                                      gst::make_failure_cell(), false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "encoder stage element handoff missing");
  }
  auto nvidia = media::install_memory_requirements(MediaPath::NvidiaGl, GST_BIN(empty->get()),
                                                   "encoder", gst::make_failure_cell(), true);
  ASSERT_FALSE(nvidia);
  EXPECT_EQ(nvidia.error(), "encoder stage element encoder missing");
  // Paths without requirements touch nothing.
  for (MediaPath path : {MediaPath::AppleGl, MediaPath::JetsonGl, MediaPath::AmdAmfGl,
                         MediaPath::IntelQsvGl, MediaPath::SoftwareGl}) {
    EXPECT_TRUE(media::install_memory_requirements(path, GST_BIN(empty->get()), "encoder",
                                                   gst::make_failure_cell(), false));
  }
  // "va_gl" also demands VA memory at its encoder's input.
  auto stage = gst::parse_bin("identity name=handoff ! vah264enc name=encoder", false);
  ASSERT_TRUE(stage);
  EXPECT_TRUE(media::install_memory_requirements(MediaPath::VaGl, GST_BIN(stage->get()), "encoder",
                                                 gst::make_failure_cell(), false));
  // The encoder is looked up by the name passed in, so a stage whose encoder has another name is
  // refused.
  auto renamed = media::install_memory_requirements(
      MediaPath::VaGl, GST_BIN(stage->get()), "output_encoder", gst::make_failure_cell(), false);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "encoder stage element output_encoder missing");
}

// ---- GL display ----

class ScopedEnv {
 public:
  // The previous value, if any, is saved before the change so the destructor can restore it; a
  // null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  // Restores the saved value or unsets the variable. name_ is only a pointer, so the name must
  // outlive the object.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

gst::MiniRef<GstContext> display_context(GstElement* pipeline) {
  return gst::MiniRef<GstContext>::adopt(
      gst_element_get_context(pipeline, GST_GL_DISPLAY_CONTEXT_TYPE));
}

TEST_F(Media, SoftwarePathRunsGlWithoutAnyDisplayServer) {
  // All four variables are unset, leaving only the path's own display choice.
  ScopedEnv x11("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv platform("GST_GL_PLATFORM", nullptr);
  ScopedEnv window("GST_GL_WINDOW", nullptr);
  GError* raw = nullptr;
  auto pipeline = gst::Ref<GstElement>::adopt(
      gst_parse_launch("gltestsrc num-buffers=3 ! glcolorconvert ! gldownload ! fakesink", &raw));
  gst::Error error(raw);
  ASSERT_FALSE(error);
  ASSERT_TRUE(media::configure_gl_display(pipeline.get(), MediaPath::SoftwareGl));
  auto context = display_context(pipeline.get());
  ASSERT_TRUE(context);
  // The context must be persistent, so the pipeline keeps it across state changes.
  EXPECT_TRUE(gst_context_is_persistent(context.get()));
  GstGLDisplay* display = nullptr;
  ASSERT_TRUE(gst_context_get_gl_display(context.get(), &display));
  // The display must be an EGL display, and the frames must then play to the end without error.
  EXPECT_NE(gst_gl_display_get_handle_type(display) & GST_GL_DISPLAY_TYPE_EGL, 0);
  gst_object_unref(display);
  EXPECT_EQ(support::play_to_end(pipeline.get()), "");
}

TEST_F(Media, LauncherChosenGlPlatformIsLeftToGStreamer) {
  // Each variable in turn is set alone, with the other unset; configure_gl_display must then
  // succeed without setting a display context.
  for (const char* variable : {"GST_GL_PLATFORM", "GST_GL_WINDOW"}) {
    ScopedEnv platform("GST_GL_PLATFORM", nullptr);
    ScopedEnv window("GST_GL_WINDOW", nullptr);
    // ScopedEnv objects unwind in reverse order: chosen restores first, then window and platform
    // return both variables to their values from before the loop.
    ScopedEnv chosen(variable, variable == std::string("GST_GL_PLATFORM") ? "egl" : "surfaceless");
    auto pipeline = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
    ASSERT_TRUE(media::configure_gl_display(pipeline.get(), MediaPath::SoftwareGl)) << variable;
    EXPECT_FALSE(display_context(pipeline.get())) << variable;
  }
}

// An X server of the test's own (Xvfb on a free display number), stopped on destruction.
class VirtualX {
 public:
  VirtualX() {
    int ready[2];
    // If the pipe cannot be made, pid_ stays -1 and display_ stays empty, so the server counts as
    // not started.
    if (::pipe(ready) != 0) return;
    // Xvfb writes its display number to this descriptor; the pipe has no O_CLOEXEC, so the spawned
    // server inherits the write end.
    const std::string fd = std::to_string(ready[1]);
    const char* argv[] = {"Xvfb",    "-displayfd", fd.c_str(),   "-nolisten", "tcp",
                          "-screen", "0",          "640x480x24", nullptr};
    // posix_spawnp searches PATH for Xvfb. A failed spawn sets pid_ to -1, which skips both the
    // wait loop and the destructor's kill.
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    ::close(ready[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    char c = 0;
    // Reads one byte at a time up to the newline, each wait capped at 20 seconds. If the server
    // dies first, its closed write end makes read return 0 and the loop ends.
    while (pid_ > 0 && ::poll(&wait, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(ready[0]);
    // An empty number leaves display_ empty, which callers test with display().empty().
    if (!number.empty()) display_ = ":" + number;
  }
  VirtualX(const VirtualX&) = delete;
  VirtualX& operator=(const VirtualX&) = delete;
  ~VirtualX() {
    // SIGTERM, then waitpid, so the server neither outlives the test nor stays as a zombie.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A machine without Mesa's surfaceless platform (here no EGL vendor at all) but with a
// window system display runs "software_gl" on GStreamer's own display choice; without any
// display the refusal stays. EGL is loaded once per process, so each case runs in a fresh
// process of its own.
class SoftwareDisplayFallback : public Media {
 protected:
  // The threadsafe death-test style runs each child by re-executing the test binary, so EGL is
  // loaded afresh there rather than inherited.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in the child; the X server and the pipeline are gone before it exits.
int run_on_window_system_display() {
  // Points the EGL vendor loader at a nonexistent file, so no EGL vendor is found in this process.
  setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/zeltrane-no-egl-vendor.json", 1);
  for (const char* name : {"GST_GL_PLATFORM", "GST_GL_WINDOW", "WAYLAND_DISPLAY"}) unsetenv(name);
  VirtualX x;
  // Exit codes 2 to 5 each mark one step that failed; 0 means the frames played.
  if (x.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 2;
  }
  setenv("DISPLAY", x.display().c_str(), 1);
  // Only DISPLAY names a window system here, so GStreamer's own display choice must fall on the X
  // server.
  auto pipeline = gst::Ref<GstElement>::adopt(gst_parse_launch(
      "gltestsrc num-buffers=3 ! glcolorconvert ! gldownload ! fakesink", nullptr));
  auto configured = media::configure_gl_display(pipeline.get(), MediaPath::SoftwareGl);
  if (!configured) {
    std::fprintf(stderr, "refused: %s\n", configured.error().c_str());
    return 3;
  }
  if (display_context(pipeline.get())) return 4;  // GStreamer chooses, not us
  const std::string played = support::play_to_end(pipeline.get());
  std::fprintf(stderr, "played: '%s'\n", played.c_str());
  // Prints the outcome for the death test to match "played: ''", where the empty text means
  // success.
  return played.empty() ? 0 : 5;
}

TEST_F(SoftwareDisplayFallback, WindowSystemDisplayWithoutSurfacelessPlatform) {
  // The function returns before std::exit, so its X server and pipeline are destroyed first. The
  // child must exit 0 and print the empty play result.
  EXPECT_EXIT(std::exit(run_on_window_system_display()), testing::ExitedWithCode(0), "played: ''");
}

TEST_F(SoftwareDisplayFallback, NoDisplayAtAllIsRefused) {
  // With no window-system variables and no EGL vendor, configuration must be refused. Exit code 0
  // marks the refusal, and the message is matched on standard error.
  EXPECT_EXIT(
      {
        setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/zeltrane-no-egl-vendor.json", 1);
        for (const char* name : {"GST_GL_PLATFORM", "GST_GL_WINDOW", "WAYLAND_DISPLAY", "DISPLAY"})
          unsetenv(name);
        auto pipeline = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
        auto configured = media::configure_gl_display(pipeline.get(), MediaPath::SoftwareGl);
        std::fprintf(stderr, "%s\n", configured ? "configured" : configured.error().c_str());
        std::exit(configured ? 1 : 0);
      },
      testing::ExitedWithCode(0), "software_gl requires a Mesa surfaceless EGL display");
}

TEST_F(Media, NativeDisplaysOfTheOtherPaths) {
  // One pipeline serves both the Apple and the IntelVaGl checks, so the Apple refusal must leave
  // no context behind.
  auto pipeline = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
  auto apple = media::configure_gl_display(pipeline.get(), MediaPath::AppleGl);
  ASSERT_FALSE(apple);  // no Cocoa on this platform
  EXPECT_EQ(apple.error(), "apple_gl requires the native CGL/Cocoa display facility");
  EXPECT_FALSE(display_context(pipeline.get()));

  // Depends on the machine: a usable render device yields a GBM display context, and otherwise the
  // specific refusal with no context set.
  auto gbm = media::configure_gl_display(pipeline.get(), MediaPath::IntelVaGl);
  if (gbm) {
    auto context = display_context(pipeline.get());
    ASSERT_TRUE(context);
    GstGLDisplay* display = nullptr;
    ASSERT_TRUE(gst_context_get_gl_display(context.get(), &display));
    EXPECT_EQ(gst_gl_display_get_handle_type(display), GST_GL_DISPLAY_TYPE_GBM);
    gst_object_unref(display);
  } else {
    EXPECT_EQ(gbm.error(), "Intel VA/GL requires the selected GBM render device");
    EXPECT_FALSE(display_context(pipeline.get()));
  }

  // The remaining paths succeed and leave the display to GStreamer, each on a pipeline of its own.
  for (MediaPath path : {MediaPath::NvidiaGl, MediaPath::VaGl, MediaPath::JetsonGl,
                         MediaPath::AmdAmfGl, MediaPath::IntelQsvGl}) {
    auto other = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
    EXPECT_TRUE(media::configure_gl_display(other.get(), path));
    EXPECT_FALSE(display_context(other.get())) << scene::name(path);
  }
}

}  // namespace
