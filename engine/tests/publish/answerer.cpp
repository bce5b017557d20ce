// The answering webrtcbin of the publication tests.
#include "answerer.hpp"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "webrtc.hpp"

namespace test {

// Builds a pipeline holding one webrtcbin that bundles every stream onto one transport and offers
// a single receive-only H.264 transceiver on payload 96, then sets it playing so that it can take
// an offer.
Answerer::Answerer() {
  pipeline_ = gst::Ref<GstElement>::adopt(gst_pipeline_new("answerer"));
  rtc_ = gst::Ref<GstElement>::adopt(gst_element_factory_make("webrtcbin", "answer"));
  g_object_set(rtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // gst_bin_add takes the reference it is given, so an extra reference is added first and rtc_
  // keeps its own.
  gst_bin_add(GST_BIN(pipeline_.get()), GST_ELEMENT(gst_object_ref(rtc_.get())));
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f"));
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(rtc_.get(), "add-transceiver",
                        GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(), &transceiver);
  if (transceiver != nullptr) gst_object_unref(transceiver);
  gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
}

// Brings the pipeline to NULL so webrtcbin shuts down before the members drop their references.
Answerer::~Answerer() {
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

// Runs the usual answer sequence: set the remote offer, create the answer, then set that answer
// locally. A failed remote description returns its error before any answer is made. A failed local
// description still frees the answer but returns the error instead of its text.
std::string answer_offer(GstElement* webrtcbin, const std::string& offer) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(offer.c_str(), &message);
  auto* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  std::string error = support::apply(webrtcbin, "set-remote-description", remote);
  // The session description owns the parsed message, so this one free releases both.
  gst_webrtc_session_description_free(remote);
  if (!error.empty()) return "error: " + error;
  GstWebRTCSessionDescription* local = support::describe(webrtcbin, "create-answer");
  if (local == nullptr) return "error: no answer";
  error = support::apply(webrtcbin, "set-local-description", local);
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string answer = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  return error.empty() ? answer : "error: " + error;
}

std::string Answerer::answer(const std::string& offer) {
  return answer_offer(rtc_.get(), offer);
}

// Rewrites the two characters that follow the first four after each key. For example, with level
// "28", "profile-level-id=42e01f" becomes "42e028". The search resumes one past each match, so
// every occurrence is edited.
std::string with_level(std::string sdp, std::string_view level) {
  constexpr std::string_view kKey = "profile-level-id=";
  for (auto at = sdp.find(kKey); at != std::string::npos; at = sdp.find(kKey, at + 1)) {
    sdp.replace(at + kKey.size() + 4, 2, level);
  }
  return sdp;
}

// Returns the text after the key up to the first CR or LF. For example, "a=ice-ufrag:abcd\r\n"
// gives "abcd". With no line end, npos makes substr take the rest of the string.
std::string first_ufrag(const std::string& sdp) {
  constexpr std::string_view kKey = "a=ice-ufrag:";
  const auto at = sdp.find(kKey);
  if (at == std::string::npos) return {};
  const auto end = sdp.find_first_of("\r\n", at);
  return sdp.substr(at + kKey.size(), end == std::string::npos ? end : end - at - kKey.size());
}

}  // namespace test
