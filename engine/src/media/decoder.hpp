// Decoder selection for a decoder path: the factory, its gst-launch description and the
// H.264 picture-order policy.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scene/scene.hpp"

namespace media {

using scene::MediaPath;

// The decoder and the caps between it and GL upload ("... ! glupload" for every path
// but "nvidia_gl"), for input number n. `factory` names the decoder of "amd_amf_gl"
// and "intel_qsv_gl", which is chosen per adapter; other paths ignore it.
std::string decoder_description(MediaPath path, uint64_t n, std::string_view factory = {});

// The memory type demanded on the decoder's "src" pad, if the path demands one.
std::optional<std::string_view> demanded_decoder_memory(MediaPath path);

// The path's own decoder element (before any software override or adapter search).
std::string_view decoder_element(MediaPath path);

// The decoder factory for a decoder path. The Windows paths pick the decoder that runs
// on the same adapter as their encoder, and say so on standard error.
std::expected<std::string, std::string> decoder_factory(MediaPath path);

// Applies the H.264 picture-order policy to a decoder: absent leaves it alone, true asks
// for "auto", false for "flexible". Returns the applied nick, or none when the decoder
// has no such setting.
std::expected<std::optional<std::string>, std::string> apply_picture_order(
    GstElement* decoder, std::optional<bool> reorder);

}  // namespace media
