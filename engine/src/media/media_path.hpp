// Media paths: each platform's codec elements, notices and encoder stage, read from the
// per-path traits (media/path_traits.hpp).
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gst/failure.hpp"
#include "media/path_traits.hpp"
#include "scene/scene.hpp"

namespace media {

using scene::MediaPath;

std::string_view encoder_element(MediaPath path);

// The one-line notice printed at start (without its newline), if the path has one.
std::optional<std::string> notice(MediaPath path, std::string_view software_reason);

// An element the path needs beyond its codecs, with the error when it is missing.
std::optional<RequiredElement> extra_required_element(MediaPath path);

// The path whose decoder the inputs use: "software_gl" when software decoding is forced.
MediaPath decoder_path(MediaPath path, bool software_decode);

// The "bitrate" value for a requested rate in kbit/s, in the encoder's own unit.
uint32_t encoder_bitrate(MediaPath path, uint32_t rate_kbps);
// Bits per second in one unit of the encoder's "bitrate" property.
uint64_t bitrate_unit(MediaPath path);

// The gst-launch fragment from RGBA GL frames to the encoder named `name` (no trailing
// link), with a key frame every `key_interval` frames; `level` adds BT.709 colorimetry
// (and, on "amd_amf_gl", the caps level).
std::string encoder_pipeline(MediaPath path, std::string_view name, uint32_t rate_kbps,
                             uint32_t key_interval, std::optional<std::string_view> level);

// Puts the encoder into constant bit rate mode in the path's own vocabulary.
std::expected<void, std::string> configure_rate_control(MediaPath path, GstElement* encoder);

// The local output encoder's settings when publishing: rate control and a 200 ms floor
// between forced key units.
std::expected<void, std::string> configure_published_encoder(MediaPath path, GstElement* encoder);

// Rate control, the bit rate floor, a ~100 ms coded picture buffer where the path has
// one, and the forced key unit floor, for a remote tier encoder.
std::expected<void, std::string> tune_remote_encoder(MediaPath path, GstElement* encoder);

// Installs the GL display the path needs on the pipeline: GBM for "intel_va_gl", Cocoa
// for "apple_gl", and for "software_gl" a Mesa surfaceless EGL display unless the
// launcher chose GST_GL_PLATFORM or GST_GL_WINDOW itself; where that platform is missing
// but DISPLAY or WAYLAND_DISPLAY names a display, GStreamer's own choice.
std::expected<void, std::string> configure_gl_display(GstElement* pipeline, MediaPath path);

// The memory each path demands at the GL download ("handoff") and encoder input of an
// encoder stage parsed into `stage`, whose encoder is named `encoder_name`. Violations
// are reported through `failure`; `remote` selects the remote tier's wording.
std::expected<void, std::string> install_memory_requirements(MediaPath path, GstBin* stage,
                                                             const std::string& encoder_name,
                                                             gst::SharedFailure failure,
                                                             bool remote);

}  // namespace media
