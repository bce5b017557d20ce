// Offer/answer and ICE hand-over between two webrtcbin elements of one test process.
#include "webrtc.hpp"

#include <memory>

namespace support {

namespace {

// Unrefs the promise on every return path, including after a reply has been read from it.
struct PromiseDeleter {
  void operator()(GstPromise* promise) const { gst_promise_unref(promise); }
};
using Promise = std::unique_ptr<GstPromise, PromiseDeleter>;

// Emits the action signal, with a null description for create-offer and create-answer, and blocks
// until webrtcbin replies. The reply stays owned by the returned promise.
Promise run(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* description) {
  Promise promise(gst_promise_new());
  g_signal_emit_by_name(webrtc, action, description, promise.get());
  gst_promise_wait(promise.get());
  return promise;
}

}  // namespace

GstWebRTCSessionDescription* describe(GstElement* webrtc, const char* action) {
  Promise promise = run(webrtc, action, nullptr);
  const GstStructure* reply = gst_promise_get_reply(promise.get());
  // The reply field follows the action: "create-offer" reads "offer", and any other action reads
  // "answer".
  const char* field = g_str_equal(action, "create-offer") ? "offer" : "answer";
  GstWebRTCSessionDescription* description = nullptr;
  if (reply != nullptr)
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  return description;
}

std::string apply(GstElement* webrtc, const char* action,
                  GstWebRTCSessionDescription* description) {
  Promise promise = run(webrtc, action, description);
  const GstStructure* reply = gst_promise_get_reply(promise.get());
  // A missing reply, or one without an "error" field, counts as success.
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return {};
  gchar* text = gst_structure_to_string(reply);
  // The error text is the action name followed by the whole serialized reply structure.
  std::string error = std::string(action) + ": " + text;
  g_free(text);
  return error;
}

// The order is fixed. The offer is set locally on the offerer and remotely on the answerer before
// the answer is created, because webrtcbin can only answer once a remote offer is set.
std::string negotiate(GstElement* offerer, GstElement* answerer) {
  for (auto [from, to, action] : {std::tuple{offerer, answerer, "create-offer"},
                                  std::tuple{answerer, offerer, "create-answer"}}) {
    GstWebRTCSessionDescription* description = describe(from, action);
    if (description == nullptr) return std::string(action) + " gave no description";
    std::string error = apply(from, "set-local-description", description);
    if (error.empty()) error = apply(to, "set-remote-description", description);
    // Freed before any error return, so no description leaks on either round.
    gst_webrtc_session_description_free(description);
    if (!error.empty()) return error;
  }
  return {};
}

void forward_candidates(GstElement* from, GstElement* to) {
  // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK. The
  // peer is passed as raw user data without a reference, so it must outlive any emission from
  // `from`.
  g_signal_connect(from, "on-ice-candidate",
                   G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer peer) {
                     g_signal_emit_by_name(peer, "add-ice-candidate", mline, candidate);
                   }),
                   to);
}

}  // namespace support
