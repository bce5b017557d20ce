// Input decode graphs: an MP4 fixture or a WebRTC camera stream decoded into RGBA GL
// frames whose newest sample lives in a Slot.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gst/failure.hpp"
#include "gst/ref.hpp"
#include "input/slot.hpp"
#include "scene/scene.hpp"

namespace input {

using scene::MediaPath;

// The GStreamer objects of one attached input; webrtc, transceiver and audio_bin are
// empty for fixtures. audio_bin is the Opus branch, or, when audio was not requested, a
// sink that discards the sound a camera sends anyway.
struct Elements {
  gst::Ref<GstElement> bin;
  gst::Ref<GstElement> decoder;
  gst::Ref<GstElement> webrtc;
  gst::Ref<GstWebRTCRTPTransceiver> transceiver;
  gst::Ref<GstElement> audio_bin;
};

// Caps every decode graph ends in.
inline constexpr const char* kDecodedCaps =
    "video/x-raw(memory:GLMemory),format=RGBA,texture-target=2D";

// What the software decode chain puts before its `glupload`: RGBA made on the CPU.
inline constexpr std::string_view kSoftwareConversion = "! videoconvert ! video/x-raw,format=RGBA ";

// The whole decode description of input n: depayloader or file source, parser, the
// path's decoder, GL conversion and the appsink "input{n}".
std::string decode_description(MediaPath decoder_path, uint64_t n, bool fixture,
                               std::string_view factory = {});

// Builds the decode graph of input n and adds it to `pipeline` without starting it.
// A fixture path means an MP4 file, none a WebRTC input ("vessor{n}"); `audio` adds the
// Opus branch of a WebRTC input.
std::expected<Elements, std::string> attach(GstBin* pipeline, uint64_t number,
                                            std::shared_ptr<Slot> slot, gst::SharedFailure failure,
                                            const std::optional<std::filesystem::path>& fixture,
                                            MediaPath decoder_path, bool audio);

// Makes the appsink keep its newest single-GL-memory sample in the slot.
void cache_sink(GstAppSink* appsink, std::shared_ptr<Slot> slot, gst::SharedFailure failure);

// A black live GL source of the given size, one frame a second, cached in a new Slot.
std::expected<std::shared_ptr<Slot>, std::string> placeholder(GstBin* pipeline, int32_t width,
                                                              int32_t height);

// Name of a pad link result as reported in "native input RTP link failed: {}".
std::string_view link_result_name(GstPadLinkReturn result);

}  // namespace input
