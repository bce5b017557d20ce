// Transport-wide congestion feedback for camera inputs: the camera numbers its packets with
// the transport-wide sequence extension and estimates its link from the receive reports this
// side sends back, so both ends must agree on the extension and its id.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <optional>

namespace input {

inline constexpr const char* kTwccUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The id under which a media section carries the transport-wide sequence extension.
std::optional<unsigned> twcc_extension_id(const GstSDPMedia& media);

// Before answering: each transceiver of `webrtc` with receive preferences takes the
// extension under the id its media section of the remote offer gave it, so that webrtcbin
// answers it and the RTP session, which learns the id from the negotiated caps, reports
// every numbered packet back. Sections that offered no extension stay as they are.
void answer_offered_feedback(GstElement* webrtc);

// The extension under a fixed id, for preferences this side offers with.
void prefer_feedback(GstCaps* preferences);

// Removes the transport-cc feedback attribute from every media section of a local
// description that carries no transport-wide sequence extension: without it the camera
// numbers nothing and no feedback can come. Returns whether anything was removed.
bool drop_unusable_feedback(GstSDPMessage* description);

}  // namespace input
