// The smoke procedure: run a gst-launch description to EOS and count what reaches its sink.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "gst/ref.hpp"

namespace cli {

// The self-tests wait this long for EOS.
inline constexpr std::chrono::seconds kSmokeDeadline{10};

// Parses `description`, then runs it as run_smoke_pipeline below does.
std::expected<void, std::string> run_smoke_description(std::string_view description,
                                                       uint64_t expected_frames,
                                                       std::chrono::seconds deadline);

// Plays `element`, which must be a pipeline holding a sink named "output" with a "handoff"
// signal, until EOS, an error or `deadline`; succeeds when exactly `expected_frames`
// buffers reached the sink. The pipeline is set to NULL whatever happened. GStreamer must
// be initialised.
std::expected<void, std::string> run_smoke_pipeline(gst::Ref<GstElement> element,
                                                    uint64_t expected_frames,
                                                    std::chrono::seconds deadline);

}  // namespace cli
