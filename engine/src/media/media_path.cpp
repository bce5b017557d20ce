// Media path table, encoder stage fragments, rate control and memory requirements.
#include "media/media_path.hpp"

#include <gst/gl/gl.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "gst/element.hpp"
#include "gst/factory.hpp"
#include "gst/ref.hpp"
#include "media/bitrate.hpp"
#include "media/memory.hpp"

namespace media {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Clamps a 64-bit value to the largest u32, so oversized settings pin at the limit instead of
// wrapping.
uint32_t saturate_u32(uint64_t value) {
  return static_cast<uint32_t>(std::min(value, kU32Max));
}

}  // namespace

std::string_view encoder_element(MediaPath path) {
  return traits(path).encoder;
}

// Paths without a notice give nullopt. Otherwise the traits' text is used, with `software_reason`
// appended directly, with no separator, only where the traits ask for it.
std::optional<std::string> notice(MediaPath path, std::string_view software_reason) {
  const PathTraits& path_traits = traits(path);
  if (!path_traits.notice) return std::nullopt;
  std::string line(*path_traits.notice);
  if (path_traits.notice_with_reason) line += software_reason;
  return line;
}

std::optional<RequiredElement> extra_required_element(MediaPath path) {
  return traits(path).extra_element;
}

// Forcing software decoding swaps only the decoder path; the encoder path stays as given.
MediaPath decoder_path(MediaPath path, bool software_decode) {
  return software_decode ? MediaPath::SoftwareGl : path;
}

// Converts kbit/s into the encoder's unit, rounding down. For example, 2500 kbit/s is 2,500,000
// bit/s: that is 2500 in units of 1000 and 2441 in units of 1024.
uint32_t encoder_bitrate(MediaPath path, uint32_t rate_kbps) {
  return BitRate::kbps(rate_kbps).in_units_of(bitrate_unit(path));
}

uint64_t bitrate_unit(MediaPath path) {
  return traits(path).bitrate_unit;
}

std::string encoder_pipeline(MediaPath path, std::string_view name, uint32_t rate_kbps,
                             uint32_t key_interval, std::optional<std::string_view> level) {
  // A level adds BT.709 colorimetry to the GL caps on the branches that splice this string in.
  // VaGl sets bt709 after vapostproc regardless, and SoftwareGl never uses it.
  const std::string colorimetry = level ? ",colorimetry=bt709" : "";
  const uint32_t bitrate = encoder_bitrate(path, rate_kbps);
  const uint32_t gop = key_interval;
  switch (path) {
    case MediaPath::NvidiaGl:
      // NVIDIA encodes straight from GL memory, so this branch has no download. Every other
      // hardware branch names its gldownload "handoff", the name install_memory_requirements looks
      // up.
      return fmt::format(
          "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12{} ! nvcudah264enc name={} "
          "bitrate={} preset=p4 tune=low-latency b-frames=0 gop-size={}",
          colorimetry, name, bitrate, gop);
    case MediaPath::VaGl:
      // The VA branch downloads as DMA-BUF and lets vapostproc produce NV12 in VA memory for the
      // encoder.
      return fmt::format(
          "glcolorconvert ! video/x-raw(memory:GLMemory),format=BGRA ! gldownload name=handoff ! "
          "video/x-raw(memory:DMABuf),format=DMA_DRM ! vapostproc ! "
          "video/x-raw(memory:VAMemory),format=NV12,colorimetry=bt709 ! vah264enc name={} "
          "bitrate={} rate-control=cbr b-frames=0 key-int-max={}",
          name, bitrate, gop);
    case MediaPath::IntelVaGl: {
      // A frame size cap is added only with a level: 100 per kbit/s, saturated. For example, 5000
      // kbit/s gives max-frame-size=500000.
      const std::string max_frame_size =
          level ? fmt::format(" max-frame-size={}", saturate_u32(uint64_t{rate_kbps} * 100)) : "";
      return fmt::format(
          "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12{} ! gldownload name=handoff "
          "! video/x-raw,format=NV12 ! vah264lpenc name={} bitrate={} rate-control=cbr "
          "b-frames=0 key-int-max={}{}",
          colorimetry, name, bitrate, gop, max_frame_size);
    }
    case MediaPath::AppleGl:
      return fmt::format(
          "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12{} ! gldownload name=handoff "
          "! video/x-raw,format=NV12 ! vtenc_h264_hw name={} bitrate={} rate-control=cbr "
          "realtime=true allow-frame-reordering=false max-keyframe-interval={}",
          colorimetry, name, bitrate, gop);
    // The one key interval fills both iframeinterval and idrinterval.
    case MediaPath::JetsonGl:
      return fmt::format(
          "glcolorconvert ! video/x-raw(memory:GLMemory),format=I420{} ! gldownload name=handoff "
          "! video/x-raw,format=I420 ! nvvidconv ! video/x-raw(memory:NVMM),format=NV12 ! "
          "nvv4l2h264enc name={} bitrate={} control-rate=constant_bitrate num-B-Frames=0 "
          "iframeinterval={} idrinterval={} insert-sps-pps=true",
          colorimetry, name, bitrate, gop, gop);
    case MediaPath::AmdAmfGl: {
      // The level goes only into a capsfilter named after the encoder plus "_codec_caps", e.g.
      // "enc_codec_caps" for "enc". The profile is always constrained-baseline, with or without a
      // level.
      const std::string caps_level = level ? fmt::format(",level=(string){}", *level) : "";
      return fmt::format(
          "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12{} ! gldownload name=handoff "
          "! video/x-raw,format=NV12 ! amfh264enc name={} bitrate={} rate-control=cbr "
          "usage=ultra-low-latency gop-size={} ! capsfilter name={}_codec_caps "
          "caps=\"video/x-h264,profile=constrained-baseline{}\"",
          colorimetry, name, bitrate, gop, name, caps_level);
    }
    case MediaPath::IntelQsvGl:
      return fmt::format(
          "glcolorconvert ! video/x-raw(memory:GLMemory),format=NV12{} ! gldownload name=handoff "
          "! video/x-raw,format=NV12 ! qsvh264enc name={} bitrate={} rate-control=cbr b-frames=0 "
          "gop-size={}",
          colorimetry, name, bitrate, gop);
    // bitrate and max-bitrate receive the same converted value, and frame skipping is turned off.
    case MediaPath::SoftwareGl:
      // On a software rasteriser the CPU converts far faster than GL: download RGBA and
      // let videoconvert make the encoder's I420.
      return fmt::format(
          "gldownload ! video/x-raw,format=RGBA ! videoconvert ! video/x-raw,format=I420 ! "
          "openh264enc name={} bitrate={} max-bitrate={} "
          "complexity=low rate-control=bitrate enable-frame-skip=false gop-size={}",
          name, bitrate, bitrate, gop);
  }
  // Reached only for a value outside the enumerators, giving an empty fragment.
  return {};
}

// ---- encoder properties ----

namespace {

// Error texts name the element's factory, falling back to the element's own name when the factory
// name is empty.
std::string describe(GstElement* element) {
  const std::string factory = gst::factory_name(element);
  return factory.empty() ? gst::element_name(element) : factory;
}

// Fails only when the property is missing. gst_util_set_object_arg returns no status, so a value
// it cannot parse goes unreported here.
std::expected<void, std::string> set_from_string(GstElement* element, const char* property,
                                                 const char* value) {
  if (gst::find_property(element, property) == nullptr) {
    return std::unexpected(fmt::format("{} has no property {}", describe(element), property));
  }
  gst_util_set_object_arg(G_OBJECT(element), property, value);
  return {};
}

// Converts `number` to the property's own type by GValue transformation, then checks it against
// the property's limits before setting anything.
std::expected<void, std::string> set_number(GstElement* element, const char* property,
                                            uint64_t number) {
  GParamSpec* spec = gst::find_property(element, property);
  if (spec == nullptr) {
    return std::unexpected(fmt::format("{} has no property {}", describe(element), property));
  }
  GValue source = G_VALUE_INIT;
  GValue target = G_VALUE_INIT;
  g_value_init(&source, G_TYPE_UINT64);
  g_value_set_uint64(&source, number);
  g_value_init(&target, spec->value_type);
  // g_param_value_validate returns true when it had to alter the value. An out-of-range number is
  // therefore refused rather than clamped, and nothing is set unless both steps pass.
  const bool converted =
      g_value_transform(&source, &target) && !g_param_value_validate(spec, &target);
  if (converted) g_object_set_property(G_OBJECT(element), property, &target);
  g_value_unset(&source);
  g_value_unset(&target);
  if (!converted) {
    return std::unexpected(
        fmt::format("{} cannot take {} = {}", describe(element), property, number));
  }
  return {};
}

// Reads the property in its own type and transforms it to u64. A type without that transformation
// is an error, and the placeholder zero is never returned.
std::expected<uint64_t, std::string> read_number(GstElement* element, const char* property) {
  GParamSpec* spec = gst::find_property(element, property);
  if (spec == nullptr) {
    return std::unexpected(fmt::format("{} has no property {}", describe(element), property));
  }
  GValue raw = G_VALUE_INIT;
  GValue number = G_VALUE_INIT;
  g_value_init(&raw, spec->value_type);
  g_value_init(&number, G_TYPE_UINT64);
  g_object_get_property(G_OBJECT(element), property, &raw);
  const bool converted = g_value_transform(&raw, &number);
  const uint64_t value = converted ? g_value_get_uint64(&number) : 0;
  g_value_unset(&raw);
  g_value_unset(&number);
  if (!converted) {
    return std::unexpected(fmt::format("{} {} is not a number", describe(element), property));
  }
  return value;
}

constexpr uint64_t kMinForceKeyUnitInterval = 200000000;  // ns: at most 5 forced key units/s

}  // namespace

// Both the property name and the constant-rate value come from the traits and are applied as
// strings, so the element parses them in its own vocabulary.
std::expected<void, std::string> configure_rate_control(MediaPath path, GstElement* encoder) {
  const PathTraits& path_traits = traits(path);
  return set_from_string(encoder, std::string(path_traits.rate_control_property).c_str(),
                         std::string(path_traits.constant_rate).c_str());
}

std::expected<void, std::string> configure_published_encoder(MediaPath path, GstElement* encoder) {
  // Rate control must succeed first; its error returns unchanged and the key unit floor is then
  // not set.
  if (auto rate = configure_rate_control(path, encoder); !rate) return rate;
  return set_number(encoder, "min-force-key-unit-interval", kMinForceKeyUnitInterval);
}

std::expected<void, std::string> tune_remote_encoder(MediaPath path, GstElement* encoder) {
  if (auto rate = configure_rate_control(path, encoder); !rate) return rate;
  auto bitrate = read_number(encoder, "bitrate");
  if (!bitrate) return std::unexpected(bitrate.error());
  // Below 10 the tenth taken further down would be zero in integer division; for example, 9 / 10 =
  // 0.
  if (*bitrate < 10) {
    return std::unexpected("remote bitrate is too small for the selected encoder buffer budget");
  }
  // About 100 ms of stream in the encoder's own unit keeps the rate smooth per frame.
  const std::string buffer_property(traits(path).buffer_property);
  if (!buffer_property.empty()) {
    // The buffer is a tenth of the bitrate read back in the encoder's unit; for example, 2441
    // gives 244. Paths with an empty buffer_property skip this step.
    if (auto set = set_number(encoder, buffer_property.c_str(), *bitrate / 10); !set) return set;
  }
  return set_number(encoder, "min-force-key-unit-interval", kMinForceKeyUnitInterval);
}

// ---- memory requirements ----

namespace {

// Owned by the probe it is attached to and deleted by that probe's destroy notify. It carries
// where to report a failure and the text to report.
struct PlaneCheck {
  gst::SharedFailure failure;
  std::string message;
};

// Admits a buffer only if it has exactly two memories and both are GL memory.
bool two_gl_planes(GstBuffer* buffer) {
  return gst_buffer_n_memory(buffer) == 2 && gst_is_gl_memory(gst_buffer_peek_memory(buffer, 0)) &&
         gst_is_gl_memory(gst_buffer_peek_memory(buffer, 1));
}

GstPadProbeReturn check_planes(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& check = *static_cast<PlaneCheck*>(data);
  bool admitted = true;
  // Probe data that is neither a buffer nor a buffer list passes through as admitted.
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    admitted = two_gl_planes(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    // Stops at the first nonconforming buffer, so one bad buffer drops the whole list.
    for (guint index = 0; admitted && index < gst_buffer_list_length(list); ++index) {
      admitted = two_gl_planes(gst_buffer_list_get(list, index));
    }
  }
  if (admitted) return GST_PAD_PROBE_OK;
  // Every rejected buffer or list reports the failure again before it is dropped.
  gst::fail(*check.failure, check.message);
  return GST_PAD_PROBE_DROP;
}

std::expected<gst::Ref<GstElement>, std::string> stage_element(GstBin* stage,
                                                               const std::string& name) {
  // gst_bin_get_by_name returns a new reference, which the Ref adopts, and it also searches nested
  // bins.
  auto element = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(stage, name.c_str()));
  if (!element) return std::unexpected(fmt::format("encoder stage element {} missing", name));
  return element;
}

std::expected<void, std::string> require(GstBin* stage, const std::string& name,
                                         const std::string& pad, const std::string& memory_type,
                                         const gst::SharedFailure& failure) {
  auto element = stage_element(stage, name);
  if (!element) return std::unexpected(element.error());
  // The element Ref moves into require_memory. The element it hands back is discarded; only its
  // error matters here.
  auto required = media::require_memory(std::move(*element), pad, memory_type, failure);
  if (!required) return std::unexpected(required.error());
  return {};
}

}  // namespace

std::expected<void, std::string> install_memory_requirements(MediaPath path, GstBin* stage,
                                                             const std::string& encoder_name,
                                                             gst::SharedFailure failure,
                                                             bool remote) {
  const PathTraits& path_traits = traits(path);
  // Empty memory names in the traits mean no requirement. Probes go in this order: handoff src,
  // encoder sink, then the GL plane check. The first error returns before any later probe is
  // added.
  if (!path_traits.handoff_memory.empty()) {
    auto handoff =
        require(stage, "handoff", "src", std::string(path_traits.handoff_memory), failure);
    if (!handoff) return handoff;
  }
  if (!path_traits.encoder_memory.empty()) {
    auto input =
        require(stage, encoder_name, "sink", std::string(path_traits.encoder_memory), failure);
    if (!input) return input;
  }
  // Only paths whose encoder takes GL planes get this extra probe on the encoder's sink pad.
  if (!path_traits.encoder_takes_gl_planes) return {};
  auto encoder = stage_element(stage, encoder_name);
  if (!encoder) return std::unexpected(encoder.error());
  auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(encoder->get(), "sink"));
  if (!pad) return std::unexpected(remote ? "remote encoder input absent" : "encoder input absent");
  // `failure` can be moved here because this is its last use in the function.
  auto* check = new PlaneCheck{std::move(failure),
                               remote ? "remote NV12 encoder input is not two GL memory planes"
                                      : "NV12 encoder input is not two GL memory planes"};
  gst_pad_add_probe(
      pad.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      check_planes, check, [](gpointer data) { delete static_cast<PlaneCheck*>(data); });
  return {};
}

}  // namespace media
