// Helpers for tests that connect two webrtcbin elements in one process: the offer/answer
// exchange through webrtcbin's promises and the hand-over of ICE candidates.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <string>

namespace support {

// Runs "create-offer" or "create-answer" and returns the reply's description (the caller
// frees it), or nullptr when webrtcbin answered without one.
GstWebRTCSessionDescription* describe(GstElement* webrtc, const char* action);

// Runs "set-local-description" or "set-remote-description" and waits for webrtcbin's reply;
// returns the reply's error text, or empty when it succeeded.
std::string apply(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* description);

// The whole exchange: the offerer's offer set on both sides, then the answerer's answer.
// Returns an error text, or empty on success.
std::string negotiate(GstElement* offerer, GstElement* answerer);

// Hands every local ICE candidate of `from` to `to` as it is found.
void forward_candidates(GstElement* from, GstElement* to);

}  // namespace support
