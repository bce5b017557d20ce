// A connected webrtcbin session with "do-nack" on both sides, over ICE on the loopback
// address only: packets dropped between the sender's RTP session and its transport are
// NACKed by the receiver and retransmitted by our rtprtxsend, which webrtcbin made.
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "rtp.hpp"
#include "webrtc.hpp"

namespace {

// Sends live H264 test video from one webrtcbin to another in the same pipeline, with NACK enabled
// on both transceivers. Session is shared by every callback. drop_some is probed onto the sender
// rtpbin's send_rtp_src_ pads by on_rtpbin_pad, and counts the originals it drops. on_element
// records the rtprtxsend and rtprtxreceive instances under the mutex as webrtcbin makes them. The
// handlers are connected before PLAYING and negotiation so that no element or pad is missed. The
// test then waits for three retransmissions from the sender and three associated packets at the
// receiver.
struct Session {
  gst::Ref<GstElement> pipeline;
  gst::Ref<GstElement> send;
  gst::Ref<GstElement> recv;
  std::mutex mutex;
  gst::Ref<GstElement> sender_rtx;
  gst::Ref<GstElement> receiver_rtx;
  std::atomic<int> dropped{0};
};

bool lost(uint16_t seqnum) {
  // One seqnum in 25 is dropped, such as 7, 32 and 57, spreading losses across the stream.
  return seqnum % 25 == 7;
}

// Drops some original video packets (payload type 96) after the sender's RTP session;
// retransmissions have their own payload type and pass.
GstPadProbeReturn drop_some(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto packet = rtxtest::read_packet(GST_PAD_PROBE_INFO_BUFFER(info));
  if (packet && packet->payload_type == 96 && lost(packet->seqnum)) {
    // dropped is atomic because the probe runs on a streaming thread while the test thread reads
    // it for the failure message.
    static_cast<Session*>(data)->dropped.fetch_add(1);
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

void on_rtpbin_pad(GstElement*, GstPad* pad, gpointer data) {
  gst::CString name(gst_pad_get_name(pad));
  // The probe sits between the RTP session and the transport, so the session has already sent each
  // original it drops.
  if (g_str_has_prefix(name.get(), "send_rtp_src_"))
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, drop_some, data, nullptr);
}

void on_element(GstBin*, GstBin*, GstElement* element, gpointer data) {
  auto& session = *static_cast<Session*>(data);
  GstElementFactory* factory = gst_element_get_factory(element);
  // An element without a factory gets an empty name, which matches neither factory below.
  const char* name = factory ? GST_OBJECT_NAME(factory) : "";
  // The sender's instance is the rtprtxsend inside the send webrtcbin, and the receiver's is any
  // rtprtxreceive outside it.
  const bool in_sender =
      gst_object_has_as_ancestor(GST_OBJECT(element), GST_OBJECT(session.send.get()));
  // deep-element-added can fire on other threads, so the slots are written under the same mutex
  // the test thread reads them with.
  std::lock_guard lock(session.mutex);
  if (g_str_equal(name, "rtprtxsend") && in_sender) {
    session.sender_rtx = gst::Ref<GstElement>::borrow(element);
  } else if (g_str_equal(name, "rtprtxreceive") && !in_sender) {
    session.receiver_rtx = gst::Ref<GstElement>::borrow(element);
  }
}

void on_candidate(GstElement*, guint mline, const char* candidate, gpointer other) {
  // Trickles each candidate straight to the other webrtcbin, with the same m-line index.
  g_signal_emit_by_name(other, "add-ice-candidate", mline, candidate);
}

void on_received_pad(GstElement* recv, GstPad* pad, gpointer) {
  // Only source pads carry received media, and each one gets its own fakesink.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  // gst_element_get_parent returns a reference, which is released at the end.
  auto* bin = GST_BIN(gst_element_get_parent(recv));
  gst_bin_add(bin, sink);
  // The sink is added while the pipeline may already be playing, so it catches up to the parent's
  // state before data flows.
  gst_element_sync_state_with_parent(sink);
  auto sink_pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(sink, "sink"));
  gst_pad_link(pad, sink_pad.get());
  gst_object_unref(bin);
}

void set_do_nack(GstElement* webrtc) {
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  // Index 0 is the transceiver for the video linked into send; the signal returns a reference,
  // which is released below.
  g_signal_emit_by_name(webrtc, "get-transceiver", 0, &transceiver);
  ASSERT_NE(transceiver, nullptr);
  g_object_set(transceiver, "do-nack", TRUE, nullptr);
  gst_object_unref(transceiver);
}

TEST(WebrtcSession, DoNackRetransmitsThroughOurSender) {
  rtxtest::load_rsrtp();
  Session session;
  GError* error = nullptr;
  // config-interval=-1 resends parameter sets with every IDR frame, and mtu=300 splits frames into
  // several packets, giving many seqnums to lose.
  session.pipeline = gst::Ref<GstElement>::adopt(gst_parse_launch(
      "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
      "openh264enc ! rtph264pay pt=96 ssrc=287454020 config-interval=-1 mtu=300 ! "
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,"
      "ssrc=(uint)287454020 ! "
      "webrtcbin name=send bundle-policy=max-bundle  webrtcbin name=recv bundle-policy=max-bundle",
      &error));
  ASSERT_TRUE(session.pipeline) << (error ? error->message : "");
  g_clear_error(&error);
  session.send = rtxtest::element_named(session.pipeline.get(), "send");
  session.recv = rtxtest::element_named(session.pipeline.get(), "recv");
  // Connected before PLAYING so that on_element sees the retransmission elements webrtcbin makes
  // later.
  g_signal_connect(session.pipeline.get(), "deep-element-added", G_CALLBACK(on_element), &session);
  // The sender's RTP session bin exists from the start.
  GstIterator* children =
      gst_bin_iterate_all_by_element_factory_name(GST_BIN(session.send.get()), "rtpbin");
  GValue item = G_VALUE_INIT;
  // The test stops if send holds no rtpbin; only the first one found gets the pad-added handler.
  ASSERT_EQ(gst_iterator_next(children, &item), GST_ITERATOR_OK);
  g_signal_connect(g_value_get_object(&item), "pad-added", G_CALLBACK(on_rtpbin_pad), &session);
  g_value_unset(&item);
  gst_iterator_free(children);
  // ICE on the loopback address only.
  for (auto* webrtc : {session.send.get(), session.recv.get()}) {
    GObject* agent = nullptr;
    g_object_get(webrtc, "ice-agent", &agent, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
    // added reports whether the agent accepted the address.
    EXPECT_TRUE(added);
    g_object_unref(agent);
  }
  g_signal_connect(session.send.get(), "on-ice-candidate", G_CALLBACK(on_candidate),
                   session.recv.get());
  g_signal_connect(session.recv.get(), "on-ice-candidate", G_CALLBACK(on_candidate),
                   session.send.get());
  g_signal_connect(session.recv.get(), "pad-added", G_CALLBACK(on_received_pad), nullptr);
  // The sender's transceiver already exists because its sink pad was linked in the description.
  set_do_nack(session.send.get());
  // The receiving side's transceiver, made before the offer arrives so that it asks for
  // retransmissions too.
  {
    auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96"));
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(session.recv.get(), "add-transceiver",
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(), &transceiver);
    ASSERT_NE(transceiver, nullptr);
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
    gst_object_unref(transceiver);
  }
  ASSERT_NE(gst_element_set_state(session.pipeline.get(), GST_STATE_PLAYING),
            GST_STATE_CHANGE_FAILURE);

  ASSERT_EQ(support::negotiate(session.send.get(), session.recv.get()), "");

  const bool retransmitted = rtxtest::wait_for(
      [&] {
        std::lock_guard lock(session.mutex);
        // Until on_element records the sender's rtprtxsend, the condition stays false.
        if (!session.sender_rtx) return false;
        guint packets = 0;
        g_object_get(session.sender_rtx.get(), "num-rtx-packets", &packets, nullptr);
        // Three retransmissions are required, with up to 40 s for negotiation, ICE and the first
        // drops.
        return packets >= 3;
      },
      std::chrono::seconds(40));
  {
    std::lock_guard lock(session.mutex);
    ASSERT_TRUE(session.sender_rtx) << "webrtcbin made no retransmission sender";
    // The property is looked up on the recorded element's class, so the check fails if that
    // element lacks it.
    EXPECT_TRUE(g_object_class_find_property(G_OBJECT_GET_CLASS(session.sender_rtx.get()),
                                             "max-pending-bytes"));
    guint requests = 0;
    guint packets = 0;
    g_object_get(session.sender_rtx.get(), "num-rtx-requests", &requests, "num-rtx-packets",
                 &packets, nullptr);
    // The counts go into the failure message to tell missing drops, missing NACKs and missing
    // answers apart.
    EXPECT_TRUE(retransmitted) << "dropped " << session.dropped.load() << ", requests " << requests
                               << ", retransmissions " << packets;
    ASSERT_TRUE(session.receiver_rtx);
  }
  // The receiver's stock rtprtxreceive took the retransmissions back into the stream.
  EXPECT_TRUE(rtxtest::wait_for([&] {
    guint associated = 0;
    // Waits the default 20 s for the receiver to associate at least three RTX packets with their
    // originals.
    g_object_get(session.receiver_rtx.get(), "num-rtx-assoc-packets", &associated, nullptr);
    return associated >= 3;
  }));
  // Stopping before session leaves scope ends the streaming threads whose callbacks point into it.
  gst_element_set_state(session.pipeline.get(), GST_STATE_NULL);
}

}  // namespace
