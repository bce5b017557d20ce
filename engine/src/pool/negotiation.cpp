// Offers, answers and the local description's media identifiers of pool inputs.
#include "pool/negotiation.hpp"

#include <gst/sdp/sdp.h>

#include "gst/ref.hpp"
#include "input/feedback.hpp"

namespace pool {

namespace {

// What the camera must send: constrained-baseline H.264 in packetization mode 1, its packets
// numbered for transport-wide feedback.
gst::MiniRef<GstCaps> video_preferences() {
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
      "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, 96, "packetization-mode",
      G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f", "level-asymmetry-allowed",
      G_TYPE_STRING, "1", nullptr));
  // Feedback preferences go into the same caps before `describe` hands them to the transceiver, so
  // the offer constrains both the codec and the feedback.
  input::prefer_feedback(caps.get());
  return caps;
}

}  // namespace

void describe(Session& session, bool answer) {
  // Only an offer narrows the transceiver's codec preferences, and only when a transceiver exists;
  // an answer follows what the camera offered.
  if (!answer && session.elements.transceiver) {
    auto caps = video_preferences();
    g_object_set(session.elements.transceiver.get(), "codec-preferences", caps.get(), nullptr);
  }
  // For an answer, the feedback the camera offered is accepted on webrtcbin before the answer is
  // created, so the created description can include it.
  if (answer) input::answer_offered_feedback(session.elements.webrtc.get());
  create_description(session.elements.webrtc.get(), answer, session.sink);
}

std::string sdp_text(const GstWebRTCSessionDescription& description) {
  gchar* text = gst_sdp_message_as_text(description.sdp);
  // A null text from the SDP library becomes an empty string; `g_free` accepts null, so the free
  // below runs in both cases.
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

std::optional<std::string> local_mid(GstElement* webrtc, uint32_t index) {
  GstWebRTCSessionDescription* local = nullptr;
  // Reading the boxed property yields a copy that this function owns and frees below on every path
  // after this check.
  g_object_get(webrtc, "local-description", &local, nullptr);
  if (local == nullptr) return std::nullopt;
  std::optional<std::string> mid;
  // An SDP-less description or an out-of-range index yields nullopt; for example, index 2 of a
  // one-media description is never looked up.
  if (local->sdp != nullptr && index < gst_sdp_message_medias_len(local->sdp)) {
    const GstSDPMedia* media = gst_sdp_message_get_media(local->sdp, index);
    if (const gchar* value = gst_sdp_media_get_attribute_val(media, "mid")) mid = value;
  }
  gst_webrtc_session_description_free(local);
  return mid;
}

}  // namespace pool
