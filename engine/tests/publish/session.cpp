// The loopback WebRTC session of the publication tests.
#include "session.hpp"

#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <thread>

#include "webrtc.hpp"

namespace test {
namespace {

// Used both in the caps' extmap entry and for the header extension added to the payloader.
constexpr const char* kTwccUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// gst_bin_get_by_name returns a new reference, or null when the bin has no child of that name;
// adopt takes that reference over.
gst::Ref<GstElement> child(GstElement* bin, const char* name) {
  return gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
}

// Every received stream ends in a fakesink of its own.
void sink_received_pads(GstElement* receiver, GstElement* pipeline) {
  // The unary + turns the capture-less lambda into a plain function pointer for G_CALLBACK; the
  // pipeline is passed as user data.
  g_signal_connect(receiver, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer bin) {
                     if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                     GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                     // sync FALSE consumes buffers as they arrive, and async FALSE keeps the sink
                     // from holding up state changes while waiting for preroll.
                     g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
                     gst_bin_add(GST_BIN(bin), sink);
                     // A sink added to a running pipeline must be brought to the pipeline's state
                     // explicitly, or it stays in NULL.
                     gst_element_sync_state_with_parent(sink);
                     auto sink_pad =
                         gst::Ref<GstPad>::adopt(gst_element_get_static_pad(sink, "sink"));
                     gst_pad_link(pad, sink_pad.get());
                   }),
                   pipeline);
}

}  // namespace

// The condition is checked before the clock. A condition already true returns at once, and false
// comes only from a failed check made after the deadline, polled every 5 ms.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Session::Session(bool twcc) {
  std::string caps = "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000";
  // extmap-1 binds header extension id 1 to the congestion-control URI, the same id set on the
  // extension further down.
  if (twcc) caps += std::string(",extmap-1=(string)") + kTwccUri;
  // config-interval=-1 makes the payloader send SPS and PPS with every IDR frame, so the receiver
  // can decode from the next keyframe.
  send_pipeline_ = gst::Ref<GstElement>::adopt(gst_parse_launch(
      ("videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
       "openh264enc gop-size=30 ! h264parse ! rtph264pay name=pay pt=96 config-interval=-1 "
       "aggregate-mode=zero-latency ! " +
       caps + " ! webrtcbin name=send bundle-policy=max-bundle latency=0")
          .c_str(),
      nullptr));
  // A description of one element parses to that element, so the receiver's pipeline is
  // built by hand.
  receive_pipeline_ = gst::Ref<GstElement>::adopt(gst_pipeline_new("receiving"));
  GstElement* receiver = gst_element_factory_make("webrtcbin", "receive");
  // The latency property is unsigned, hence 0u in the varargs.
  g_object_set(receiver, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0u,
               nullptr);
  gst_bin_add(GST_BIN(receive_pipeline_.get()), receiver);
  // The receiver announces the same codec, and the congestion-control extension when the
  // sender uses it, so that it sends transport-wide feedback, as a browser does.
  auto receive_caps = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string(caps.c_str()));
  // add-transceiver hands back a new reference through the out pointer; only that reference is
  // dropped here.
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(receiver, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                        receive_caps.get(), &transceiver);
  if (transceiver != nullptr) gst_object_unref(transceiver);
  sender_ = child(send_pipeline_.get(), "send");
  receiver_ = child(receive_pipeline_.get(), "receive");
  if (twcc) {
    auto extension =
        gst::Ref<GstRTPHeaderExtension>::adopt(gst_rtp_header_extension_create_from_uri(kTwccUri));
    EXPECT_TRUE(extension);
    // Id 1 matches extmap-1 in the caps, so the header the payloader writes is the one negotiated.
    gst_rtp_header_extension_set_id(extension.get(), 1);
    auto pay = child(send_pipeline_.get(), "pay");
    g_signal_emit_by_name(pay.get(), "add-extension", extension.get());
  }
  // Candidates flow both ways: each side's gathered candidates are added to the other.
  support::forward_candidates(sender_.get(), receiver_.get());
  support::forward_candidates(receiver_.get(), sender_.get());
  // The pad-added handler is attached before connect, so the first received stream already finds
  // its sink.
  sink_received_pads(receiver_.get(), receive_pipeline_.get());
}

// Both pipelines are set to NULL before the Refs release them.
Session::~Session() {
  gst_element_set_state(send_pipeline_.get(), GST_STATE_NULL);
  gst_element_set_state(receive_pipeline_.get(), GST_STATE_NULL);
}

bool Session::connect() {
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  // Both pipelines must be playing before negotiation; a failed state change on either ends
  // connect.
  if (gst_element_set_state(send_pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
      gst_element_set_state(receive_pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return false;
  g_signal_emit_by_name(sender_.get(), "get-transceiver", 0, &transceiver);
  if (transceiver == nullptr) return false;
  // Direction and NACK are set before negotiating, so the offer carries them.
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack",
               TRUE, nullptr);
  gst_object_unref(transceiver);

  // negotiate returns an error text; an empty one means success.
  if (!support::negotiate(sender_.get(), receiver_.get()).empty()) return false;
  return true;
}

GstWebRTCPeerConnectionState Session::state() const {
  // Starts at NEW, so the value is defined even if the property read leaves it untouched.
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(sender_.get(), "connection-state", &state, nullptr);
  return state;
}

gst::MiniRef<GstPromise> Session::stats() const {
  auto promise = gst::MiniRef<GstPromise>::adopt(gst_promise_new());
  // A null pad asks for the stats of every pad; the wait blocks until the sender has replied.
  g_signal_emit_by_name(sender_.get(), "get-stats", nullptr, promise.get());
  gst_promise_wait(promise.get());
  return promise;
}

}  // namespace test
