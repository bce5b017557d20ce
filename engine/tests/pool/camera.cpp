// The in-process camera of the pool tests.
#include "camera.hpp"

#include <gst/sdp/sdp.h>

#include "support.hpp"
#include "webrtc.hpp"

namespace pool_test {

namespace {

// Video branch: a live 128x96, 30 fps test pattern encoded to H.264 with a keyframe every 15
// frames and sent as RTP payload type 96 into the webrtcbin named camera. config-interval=-1
// repeats the parameter sets with every keyframe, so a receiver that joins late can still decode.
// The trailing space lets the branches be joined one after another.
constexpr const char* kVideo =
    "videotestsrc is-live=true pattern=ball ! video/x-raw,width=128,height=96,framerate=30/1 ! "
    "openh264enc gop-size=15 ! h264parse ! rtph264pay config-interval=-1 pt=96 ! "
    "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 ! camera. ";
// Audio branch, appended only when the camera is built with audio. It sends Opus as RTP payload
// type 111 at 48 kHz into the same webrtcbin, so the offer gains an audio section.
constexpr const char* kAudio =
    "audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=111 ! "
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! camera. ";

// Wraps peer SDP text in a session description of the given type. The caller frees the result with
// gst_webrtc_session_description_free.
GstWebRTCSessionDescription* parse(GstWebRTCSDPType type, const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(text.c_str(), &sdp);
  return gst_webrtc_session_description_new(type, sdp);
}

// Serialises the description's SDP message and frees the GLib-allocated text, so the caller owns
// only the std::string copy.
std::string text_of(GstWebRTCSessionDescription* description) {
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string result = text;
  g_free(text);
  return result;
}

}  // namespace

Camera::Camera(bool audio) {
  // max-bundle puts every media section on one transport. Each branch ends in "camera.", which
  // links it into this webrtcbin.
  pipeline_ = support::launch(std::string("webrtcbin name=camera bundle-policy=max-bundle ") +
                              kVideo + (audio ? kAudio : ""));
  // gst_bin_get_by_name returns a new reference, and adopt takes it over, so webrtc_ holds the
  // element for the camera's whole lifetime.
  webrtc_ = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "camera"));
  // webrtcbin raises this signal from its own threads as it gathers candidates. Each candidate is
  // therefore appended under mutex_ and waits there until take_candidates hands it out. The unary
  // plus turns the captureless lambda into the plain function pointer that G_CALLBACK needs.
  g_signal_connect(webrtc_.get(), "on-ice-candidate",
                   G_CALLBACK(+[](GstElement*, guint index, gchar* candidate, gpointer self) {
                     auto& camera = *static_cast<Camera*>(self);
                     std::lock_guard lock(camera.mutex_);
                     camera.candidates_.emplace_back(index, candidate);
                   }),
                   this);
}

// Stops the pipeline before pipeline_ and webrtc_ release their references.
Camera::~Camera() {
  stop();
}

void Camera::play() {
  gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
}

void Camera::stop() {
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

// Returns an empty string when no offer is produced. Otherwise the offer is applied locally first,
// which lets webrtcbin begin gathering candidates, and only then converted to text.
std::string Camera::offer() {
  GstWebRTCSessionDescription* offer = support::describe(webrtc(), "create-offer");
  if (offer == nullptr) return {};
  support::apply(webrtc(), "set-local-description", offer);
  std::string text = text_of(offer);
  gst_webrtc_session_description_free(offer);
  return text;
}

// The remote offer must be set before create-answer can produce an answer. An empty result means
// no answer came back.
std::string Camera::answer(const std::string& offer_sdp) {
  GstWebRTCSessionDescription* offer = parse(GST_WEBRTC_SDP_TYPE_OFFER, offer_sdp);
  support::apply(webrtc(), "set-remote-description", offer);
  gst_webrtc_session_description_free(offer);
  GstWebRTCSessionDescription* answer = support::describe(webrtc(), "create-answer");
  if (answer == nullptr) return {};
  support::apply(webrtc(), "set-local-description", answer);
  std::string text = text_of(answer);
  gst_webrtc_session_description_free(answer);
  return text;
}

// Returns what support::apply reports; the tests treat an empty string as success.
std::string Camera::accept(const std::string& answer_sdp) {
  GstWebRTCSessionDescription* answer = parse(GST_WEBRTC_SDP_TYPE_ANSWER, answer_sdp);
  std::string error = support::apply(webrtc(), "set-remote-description", answer);
  gst_webrtc_session_description_free(answer);
  return error;
}

// index is the media line the candidate belongs to, as carried in the pool's input.ice events.
void Camera::add_candidate(uint32_t index, const std::string& candidate) {
  g_signal_emit_by_name(webrtc(), "add-ice-candidate", index, candidate.c_str());
}

// exchange moves the collected list out and leaves candidates_ empty, both under the lock. Each
// candidate is therefore handed out once, even while gathering goes on.
std::vector<std::pair<uint32_t, std::string>> Camera::take_candidates() {
  std::lock_guard lock(mutex_);
  return std::exchange(candidates_, {});
}

}  // namespace pool_test
