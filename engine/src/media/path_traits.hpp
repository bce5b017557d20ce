// What each media path is made of, one row a path, declared up front as GStreamer elements
// declare their defaults: its codec elements, its notice, the unit and vocabulary of its
// encoder's rate control, the extra element and memory types it demands, its GL display.
// Header-only, so that the input side reads the same rows without linking the media area.
// The gst-launch descriptions of encoder and decoder stages stay one function each
// (media_path.cpp's encoder_pipeline, input/decoder.cpp's decoder_description).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "scene/scene.hpp"

namespace media {

using scene::MediaPath;

// An element the path needs beyond its codecs, with the error when it is missing.
struct RequiredElement {
  std::string_view element;
  std::string_view message;
};

// The Windows paths choose, among the decoders of one family, the one that runs on their
// encoder's adapter: the family's own decoder or a "<device prefix>...dec" per device.
struct AdapterSearch {
  std::string_view family;
  std::string_view device_prefix;
};

// The GL display a path installs on its pipeline (Default: none, GStreamer's own choice).
enum class Display { Default, Gbm, Cocoa, MesaSurfaceless };

struct PathTraits {
  std::string_view encoder{};
  // The decoder element, before any software override or adapter search.
  std::string_view decoder{};
  std::optional<AdapterSearch> adapter_search{};
  // The start notice; `notice_with_reason` appends the software reason to it.
  std::optional<std::string_view> notice{};
  bool notice_with_reason = false;
  // Bits per second in one unit of the encoder's "bitrate" property.
  uint64_t bitrate_unit = 1000;
  // The property that selects constant bit rate, and its value.
  std::string_view rate_control_property = "rate-control";
  std::string_view constant_rate = "cbr";
  // The coded picture buffer property a remote tier sets to ~100 ms, if the encoder has one.
  std::string_view buffer_property{};
  std::optional<RequiredElement> extra_element{};
  // Memory types demanded on the decoder's "src" pad, the encoder stage's GL download
  // ("handoff") "src" pad and the encoder's "sink" pad; empty where none is demanded.
  std::string_view decoder_memory{};
  std::string_view handoff_memory{};
  std::string_view encoder_memory{};
  // Every encoder input buffer must be exactly two GL memory planes (NV12 in GL).
  bool encoder_takes_gl_planes = false;
  Display display = Display::Default;
};

inline constexpr std::string_view kWindowsNotice =
    "Provisional Windows AMF/QSV path: hardware codecs and vendor-checked WGL; CPU-accessible "
    "NV12 staging, no zero-copy or platform qualification claim.";

// In MediaPath's declaration order.
inline constexpr std::array<PathTraits, 8> kPathTraits = {{
    {.encoder = "nvcudah264enc",
     .decoder = "nvh264dec",
     .bitrate_unit = 1024,
     .buffer_property = "vbv-buffer-size",
     .encoder_takes_gl_planes = true},
    {.encoder = "vah264enc",
     .decoder = "vah264dec",
     .notice = "Experimental VA/GL path: DMA-BUF decode/import and GL RGBA export through "
               "native VA colour conversion; GPU copies/synchronization still require "
               "qualification.",
     .buffer_property = "cpb-size",
     .extra_element = RequiredElement{"vapostproc", "VA GPU path requires vapostproc"},
     .decoder_memory = "dmabuf",
     .handoff_memory = "dmabuf",
     .encoder_memory = "VAMemory"},
    {.encoder = "vah264lpenc",
     .decoder = "vah264dec",
     .notice = "Experimental Intel VA/GL path: hardware codecs and native GL with explicit CPU "
               "staging at decode/upload and download/encode boundaries; not a DMA-BUF-only "
               "path.",
     .buffer_property = "cpb-size",
     .decoder_memory = "VAMemory",
     .handoff_memory = "GLMemoryPBO",
     .display = Display::Gbm},
    {.encoder = "vtenc_h264_hw",
     .decoder = "vtdec_hw",
     .notice = "Experimental Apple VideoToolbox/CGL path: HW-only codecs with explicit "
               "CPU-accessible NV12 staging; CBR may be emulated by VideoToolbox on "
               "Intel/older macOS; no hardware qualification or zero-copy claim without "
               "platform evidence.",
     .display = Display::Cocoa},
    {.encoder = "nvv4l2h264enc",
     .decoder = "nvv4l2decoder",
     .notice = "Experimental Jetson NVMM/GL path: hardware V4L2 codecs and NVIDIA GL with "
               "explicit CPU-accessible staging; not a zero-copy or performance qualification "
               "claim.",
     .bitrate_unit = 1,
     .rate_control_property = "control-rate",
     .constant_rate = "constant_bitrate",
     .extra_element = RequiredElement{"nvvidconv", "Jetson NVMM/GL path requires nvvidconv"}},
    {.encoder = "amfh264enc",
     .decoder = "d3d11h264dec",
     .adapter_search = AdapterSearch{"d3d11h264dec", "d3d11h264device"},
     .notice = kWindowsNotice},
    {.encoder = "qsvh264enc",
     .decoder = "qsvh264dec",
     .adapter_search = AdapterSearch{"qsvh264dec", "qsvh264device"},
     .notice = kWindowsNotice},
    {.encoder = "openh264enc",
     .decoder = "openh264dec",
     .notice = "WARNING: deliberate software codec/rendering mode; hardware qualification is "
               "false; reason=",
     .notice_with_reason = true,
     .bitrate_unit = 1,
     .constant_rate = "bitrate",
     .display = Display::MesaSurfaceless},
}};

constexpr const PathTraits& traits(MediaPath path) {
  return kPathTraits[static_cast<size_t>(path)];
}

}  // namespace media
