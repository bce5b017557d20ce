// The engine's side of an input's offer/answer: starting a description and reading back
// what webrtcbin applied.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <optional>
#include <string>

#include "pool/session.hpp"

namespace pool {

// Starts an offer (after limiting the video transceiver to constrained-baseline H.264 with
// transport-wide feedback) or an answer (with the feedback extension the camera offered);
// the result arrives as a Created or SdpFailed signal.
void describe(Session& session, bool answer);

std::string sdp_text(const GstWebRTCSessionDescription& description);

// The "mid" of the local description's media at `index`, if known.
std::optional<std::string> local_mid(GstElement* webrtc, uint32_t index);

}  // namespace pool
