// What "input.status" and "input.diagnostics" report about the pool's inputs.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "pool/session.hpp"
#include "scene/scene.hpp"

namespace pool {

// One input's status object at `now`, read under its slot's lock.
nlohmann::json session_status(const std::string& source_id, const Session& session,
                              scene::MediaPath decoder_path, bool include_recovery,
                              input::Clock::time_point now);

// The jitter buffers inside an input's webrtcbin: {"jitterBuffers", "packetsLost",
// "packetsLate"}, or null when there are none or their statistics cannot be read.
nlohmann::json receive_packet_counts(const Session& session);

// The whole pipeline's encoders and decoders beside the pool's counts.
nlohmann::json pipeline_diagnostics(GstElement* pipeline, size_t active_inputs,
                                    size_t cached_inputs);

}  // namespace pool
