// webrtcbin's promise replies and candidate signal turned into queued Signals.
#include "pool/signal.hpp"

#include <utility>

namespace pool {

// std::shared_ptr calls its deleter even when it holds a null pointer, so the check keeps a null
// description from reaching the GStreamer free function.
SharedDescription share_description(GstWebRTCSessionDescription* description) {
  return SharedDescription(description, [](GstWebRTCSessionDescription* d) {
    if (d != nullptr) gst_webrtc_session_description_free(d);
  });
}

namespace {

// What one promise's reply handler needs; freed with the promise.
struct Pending {
  SharedSink sink;
  Signal::Kind on_success;
  // A non-null field marks a create-offer or create-answer reply; a null field marks a set-local
  // or set-remote reply.
  const char* field = nullptr;    // Created: the reply field holding the description
  SharedDescription description;  // LocalSet: the description that was applied
  bool offer = false;             // RemoteSet
};

// Every reply starts as SdpFailed and is upgraded only on proof of success: set operations need a
// replied promise with no "error" field, and create operations need the named field holding a
// session description.
void on_reply(GstPromise* promise, gpointer data) {
  auto& pending = *static_cast<Pending*>(data);
  // This runs as the promise's change callback, so the promise has already settled and the wait
  // returns its result without blocking.
  const bool answered = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  // Applying a description may be answered without a reply structure at all.
  const GstStructure* reply = answered ? gst_promise_get_reply(promise) : nullptr;
  Signal signal;
  signal.kind = Signal::Kind::SdpFailed;
  if (pending.field == nullptr) {
    if (answered && (reply == nullptr || !gst_structure_has_field(reply, "error"))) {
      signal.kind = pending.on_success;
      signal.description = pending.description;
      signal.offer = pending.offer;
    }
  } else if (reply != nullptr && gst_structure_has_field_typed(
                                     reply, pending.field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION)) {
    GstWebRTCSessionDescription* made = nullptr;
    // gst_structure_get hands back a copy of a boxed value, which share_description then owns and
    // frees.
    gst_structure_get(reply, pending.field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr);
    if (made != nullptr) {
      signal.kind = Signal::Kind::Created;
      signal.description = share_description(made);
    }
  }
  // Posting never blocks the streaming thread; a full or closed queue raises the overflow flag
  // instead.
  pending.sink->post(std::move(signal));
  // The caller's reference, released once webrtcbin has replied or dropped the promise.
  gst_promise_unref(promise);
}

// The heap Pending lives exactly as long as the promise: its destroy notify deletes it when the
// promise is finalized.
GstPromise* promise_for(Pending pending) {
  return gst_promise_new_with_change_func(on_reply, new Pending(std::move(pending)),
                                          [](gpointer p) { delete static_cast<Pending*>(p); });
}

// The user data is the heap SharedSink made by forward_local_candidates; a null candidate string
// is queued as empty text.
void on_ice_candidate(GstElement*, guint index, gchar* candidate, gpointer data) {
  auto& sink = *static_cast<SharedSink*>(data);
  Signal signal;
  signal.kind = Signal::Kind::LocalCandidate;
  signal.index = index;
  signal.candidate = candidate != nullptr ? candidate : "";
  sink->post(std::move(signal));
}

}  // namespace

void create_description(GstElement* webrtc, bool answer, SharedSink sink) {
  GstPromise* promise =
      promise_for({std::move(sink), Signal::Kind::Created, answer ? "answer" : "offer", {}, false});
  g_signal_emit_by_name(webrtc, answer ? "create-answer" : "create-offer", nullptr, promise);
}

void set_local(GstElement* webrtc, SharedDescription description, SharedSink sink) {
  GstPromise* promise =
      promise_for({std::move(sink), Signal::Kind::LocalSet, nullptr, description, false});
  // The Pending keeps its own shared reference to the description, so it is still alive when
  // LocalSet hands it back to the tick.
  g_signal_emit_by_name(webrtc, "set-local-description", description.get(), promise);
}

void set_remote(GstElement* webrtc, SharedDescription description, SharedSink sink) {
  // Whether the remote side offered is recorded now, so the tick can tell from RemoteSet alone
  // whether an answer has to be created.
  const bool offer = description->type == GST_WEBRTC_SDP_TYPE_OFFER;
  GstPromise* promise =
      promise_for({std::move(sink), Signal::Kind::RemoteSet, nullptr, description, offer});
  g_signal_emit_by_name(webrtc, "set-remote-description", description.get(), promise);
}

void forward_local_candidates(GstElement* webrtc, SharedSink sink) {
  // Each connection owns one heap copy of the sink, deleted by the closure's destroy notify when
  // the handler is disconnected or webrtcbin is finalized.
  g_signal_connect_data(
      webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), new SharedSink(std::move(sink)),
      [](gpointer data, GClosure*) { delete static_cast<SharedSink*>(data); },
      static_cast<GConnectFlags>(0));
}

}  // namespace pool
