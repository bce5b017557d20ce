// gst-launch descriptions of the composed main bin and of a remote tier bin.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <string>

#include "gst/ref.hpp"
#include "scene/scene.hpp"

namespace runtime {

// appsrc `main_frames` → `cadence` → `scale` → `scene_input` → `scene` → `scene_output`
// → [`composed` tee] → local encoder stage → `encoded` appsink.
std::string main_bin_description(const scene::Scene& scene);

// The parsed main bin and the elements of it that the run wires, found once by the names
// its description gives them.
struct MainBin {
  gst::Ref<GstElement> bin;
  gst::Ref<GstElement> main_frames;  // appsrc
  gst::Ref<GstElement> cadence;      // videorate
  gst::Ref<GstElement> scale;        // glcolorscale
  gst::Ref<GstElement> scene_input;
  gst::Ref<GstElement> scene;  // glfilterapp, the renderer's element
  gst::Ref<GstElement> scene_output;
  gst::Ref<GstElement> composed;  // tee; only with a high remote tier
  gst::Ref<GstElement> output_encoder;
  gst::Ref<GstElement> encoded;  // appsink
};

// Parses the main bin (without ghost pads) and finds its elements; the error names what
// is missing or is the parser's message.
std::expected<MainBin, std::string> build_main_bin(const scene::Scene& scene);

// One remote tier of w × h at `rate_kbps` and H.264 level `level`.
std::string tier_bin_description(const scene::Scene& scene, int32_t width, int32_t height,
                                 uint32_t rate_kbps, const std::string& level);

}  // namespace runtime
