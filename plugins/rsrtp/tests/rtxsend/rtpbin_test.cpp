// Retransmission through two real rtpbin sessions: the receiver's jitter buffer asks for
// the packets a pad probe drops, RTCP carries the NACKs back to the sender's session, our
// rtprtxsend (the sender's auxiliary sender) answers, and the stock rtprtxreceive restores
// the packets before the jitter buffer's deadline.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "rtp.hpp"

namespace {

// Runs 200 live packets from an appsrc through a sender rtpbin into a receiver rtpbin, and drops
// the payload type 96 packets chosen by lost at the receiver's input. The sender's
// request-aux-sender handler builds rtprtxsend and keeps it in Senders. The receiver gets
// rtprtxreceive and the payload-type caps for 96 and its RTX type 97. The receiver's RTCP is
// relayed back through an appsink and appsrc. Received gathers seqnums under its mutex from the
// appsink's thread. The test passes once every seqnum arrived and the sender's counters show at
// least one retransmission per loss.
constexpr uint32_t kSsrc = 0x0BADCAFE;
// With kPacketInterval this gives two seconds of stream at 100 packets per second.
constexpr int kPackets = 200;
constexpr auto kPacketInterval = std::chrono::milliseconds(10);

bool lost(uint16_t seqnum) {
  // Seqnums 25, 35, …, 175 are lost, sixteen packets in all, so every gap has received packets on
  // both sides.
  return seqnum >= 20 && seqnum <= 180 && seqnum % 10 == 5;
}

int expected_losses() {
  // Counts lost over 0 to kPackets − 1, giving 16 with the current rule, so the expectations
  // follow lost if it changes.
  int count = 0;
  for (int i = 0; i < kPackets; ++i) count += lost(static_cast<uint16_t>(i)) ? 1 : 0;
  return count;
}

// The auxiliary bins rtpbin asks for: one element with pads named for the session.
GstElement* aux_bin(const char* factory, guint session) {
  // Returns null when the factory cannot make the element.
  GstElement* bin = gst_bin_new(nullptr);
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) return nullptr;
  // Original payload type 96 maps to RTX payload type 97, matching the caps that request_pt_map
  // gives.
  GstStructure* map = rtxtest::map_structure("application/x-rtp-pt-map", {{96, 97}});
  g_object_set(element, "payload-type-map", map, nullptr);
  gst_structure_free(map);
  gst_bin_add(GST_BIN(bin), element);
  for (const char* direction : {"sink", "src"}) {
    auto target = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(element, direction));
    // The ghost pads are named sink_<session> and src_<session>, as rtpbin expects on auxiliary
    // bins; session 0 gives sink_0 and src_0.
    const std::string name = std::string(direction) + "_" + std::to_string(session);
    gst_element_add_pad(bin, gst_ghost_pad_new(name.c_str(), target.get()));
  }
  return bin;
}

// Filled from the sender rtpbin's signal handler and read by the test thread, hence the mutex
// around rtx.
struct Senders {
  std::mutex mutex;
  gst::Ref<GstElement> rtx;
};

GstElement* request_aux_sender(GstElement*, guint session, gpointer data) {
  GstElement* bin = aux_bin("rtprtxsend", session);
  auto& senders = *static_cast<Senders*>(data);
  std::lock_guard lock(senders.mutex);
  GValue item = G_VALUE_INIT;
  // The bin holds only the one element that aux_bin added, so the first item is the rtprtxsend
  // whose counters the test reads.
  GstIterator* elements = gst_bin_iterate_elements(GST_BIN(bin));
  if (gst_iterator_next(elements, &item) == GST_ITERATOR_OK)
    senders.rtx = gst::Ref<GstElement>::borrow(GST_ELEMENT(g_value_get_object(&item)));
  // The iterator's GValue holds its own reference, which is released here once rtx is set.
  g_value_unset(&item);
  gst_iterator_free(elements);
  return bin;
}

GstElement* request_aux_receiver(GstElement*, guint session, gpointer) {
  return aux_bin("rtprtxreceive", session);
}

GstCaps* request_pt_map(GstElement*, guint, guint payload_type, gpointer) {
  // Payload type 96 is the H264 stream and 97 its RTX stream, whose apt=96 ties it to the
  // original; any other type gets no caps.
  if (payload_type == 96) {
    return gst_caps_from_string(
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96");
  }
  if (payload_type == 97) {
    return gst_caps_from_string(
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=RTX,payload=97,apt=96");
  }
  return nullptr;
}

GstPadProbeReturn drop_lost(GstPad*, GstPadProbeInfo* info, gpointer) {
  auto packet = rtxtest::read_packet(GST_PAD_PROBE_INFO_BUFFER(info));
  // Only originals of type 96 are dropped, so RTX packets on 97 pass and can repair each loss; a
  // buffer that is not RTP also passes.
  return packet && packet->payload_type == 96 && lost(packet->seqnum) ? GST_PAD_PROBE_DROP
                                                                      : GST_PAD_PROBE_OK;
}

struct Received {
  std::mutex mutex;
  std::set<uint16_t> seqnums;
  gst::Ref<GstElement> sink;
};

void on_receiver_pad(GstElement*, GstPad* pad, gpointer data) {
  gst::CString name(gst_pad_get_name(pad));
  // Only the receiver's RTP output pads are linked to the appsink; other added pads stay unlinked.
  if (!g_str_has_prefix(name.get(), "recv_rtp_src_")) return;
  auto& received = *static_cast<Received*>(data);
  auto sink_pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(received.sink.get(), "sink"));
  gst_pad_link(pad, sink_pad.get());
}

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  auto sample = gst::MiniRef<GstSample>::adopt(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_OK;
  auto packet = rtxtest::read_packet(gst_sample_get_buffer(sample.get()));
  if (packet) {
    auto& received = *static_cast<Received*>(data);
    std::lock_guard lock(received.mutex);
    // A set, so a seqnum that arrives twice, as original and as retransmission, counts once.
    received.seqnums.insert(packet->seqnum);
  }
  return GST_FLOW_OK;
}

// The receiver's RTCP goes back to the sender through an appsink/appsrc pair, so that the
// pipeline's graph has no loop.
GstFlowReturn relay_rtcp(GstAppSink* sink, gpointer data) {
  auto sample = gst::MiniRef<GstSample>::adopt(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_OK;
  // The data is copied into a new buffer whose reference the push takes; the sample's reference
  // drops when sample leaves scope.
  GstBuffer* buffer = gst_buffer_copy(gst_sample_get_buffer(sample.get()));
  gst_app_src_push_buffer(GST_APP_SRC(data), buffer);
  return GST_FLOW_OK;
}

gst::Ref<GstElement> make(const char* factory, const char* name) {
  auto element = gst::Ref<GstElement>::adopt(gst_element_factory_make(factory, name));
  // EXPECT rather than ASSERT reports every missing factory before the combined check below stops
  // the test.
  EXPECT_TRUE(element) << factory;
  return element;
}

TEST(RtpbinSessions, NackedPacketsAreRecovered) {
  rtxtest::load_rsrtp();
  auto pipeline = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
  auto source = make("appsrc", "source");
  auto sender = make("rtpbin", "sender");
  auto receiver = make("rtpbin", "receiver");
  Received received;
  received.sink = make("appsink", "sink");
  auto rtcp_out = make("appsink", "rtcp_out");
  auto rtcp_in = make("appsrc", "rtcp_in");
  ASSERT_TRUE(source && sender && receiver && received.sink && rtcp_out && rtcp_in);
  gst_bin_add_many(GST_BIN(pipeline.get()), source.get(), sender.get(), receiver.get(),
                   received.sink.get(), rtcp_out.get(), rtcp_in.get(), nullptr);
  auto rtcp_caps = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string("application/x-rtcp"));
  // The RTCP relay source is live and time-formatted, like the RTP source.
  g_object_set(rtcp_in.get(), "caps", rtcp_caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
               nullptr);
  // async=false lets the pipeline reach PLAYING without this sink prerolling, as it receives
  // buffers only once RTCP flows.
  g_object_set(rtcp_out.get(), "sync", FALSE, "async", FALSE, "emit-signals", TRUE, nullptr);
  g_signal_connect(rtcp_out.get(), "new-sample", G_CALLBACK(relay_rtcp), rtcp_in.get());

  auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string(
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96"));
  g_object_set(source.get(), "caps", caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
               "do-timestamp", TRUE, nullptr);
  for (auto* bin : {sender.get(), receiver.get()})
    gst_util_set_object_arg(G_OBJECT(bin), "rtp-profile", "avpf");
  // The receiver's jitter buffer asks for missing packets and holds packets for 1000 ms, leaving
  // time for the retransmissions to arrive.
  g_object_set(receiver.get(), "do-retransmission", TRUE, "latency", 1000, nullptr);
  g_object_set(received.sink.get(), "sync", FALSE, "emit-signals", TRUE, nullptr);
  Senders senders;
  // senders lives on the test's stack, and the pipeline is stopped before it goes out of scope.
  g_signal_connect(sender.get(), "request-aux-sender", G_CALLBACK(request_aux_sender), &senders);
  g_signal_connect(receiver.get(), "request-aux-receiver", G_CALLBACK(request_aux_receiver),
                   nullptr);
  g_signal_connect(receiver.get(), "request-pt-map", G_CALLBACK(request_pt_map), nullptr);
  g_signal_connect(receiver.get(), "pad-added", G_CALLBACK(on_receiver_pad), &received);
  g_signal_connect(received.sink.get(), "new-sample", G_CALLBACK(on_sample), &received);

  ASSERT_TRUE(gst_element_link_pads(source.get(), "src", sender.get(), "send_rtp_sink_0"));
  ASSERT_TRUE(
      gst_element_link_pads(sender.get(), "send_rtp_src_0", receiver.get(), "recv_rtp_sink_0"));
  ASSERT_TRUE(
      gst_element_link_pads(sender.get(), "send_rtcp_src_0", receiver.get(), "recv_rtcp_sink_0"));
  ASSERT_TRUE(gst_element_link_pads(receiver.get(), "send_rtcp_src_0", rtcp_out.get(), "sink"));
  // The relayed receiver RTCP enters the sender's session, carrying the NACKs toward rtprtxsend.
  ASSERT_TRUE(gst_element_link_pads(rtcp_in.get(), "src", sender.get(), "recv_rtcp_sink_0"));
  auto into_receiver =
      gst::Ref<GstPad>::adopt(gst_element_get_static_pad(receiver.get(), "recv_rtp_sink_0"));
  // The drop happens at the receiver's input, so the sender's session has already sent every
  // original.
  gst_pad_add_probe(into_receiver.get(), GST_PAD_PROBE_TYPE_BUFFER, drop_lost, nullptr, nullptr);
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // A live stream at 100 packets per second.
  for (int i = 0; i < kPackets; ++i) {
    const auto seqnum = static_cast<uint16_t>(i);
    auto buffer = rtxtest::make_packet(
        {96, kSsrc, seqnum, 900u * i, true, rtxtest::payload_for(seqnum, 200)});
    // Clears make_packet's timestamp-derived PTS so that the live source's do-timestamp supplies
    // the timing.
    GST_BUFFER_PTS(buffer.get()) = GST_CLOCK_TIME_NONE;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source.get()), buffer.release()), GST_FLOW_OK);
    std::this_thread::sleep_for(kPacketInterval);
  }
  const bool complete = rtxtest::wait_for(
      [&] {
        std::lock_guard lock(received.mutex);
        // Complete once all 200 distinct seqnums have reached the appsink, waiting up to 30 s
        // after the last push.
        return received.seqnums.size() == kPackets;
      },
      std::chrono::seconds(30));
  {
    std::lock_guard lock(received.mutex);
    std::string missing;
    // Lists the absent seqnums for the failure message; the list is blank when complete.
    for (int i = 0; i < kPackets; ++i)
      if (!received.seqnums.contains(static_cast<uint16_t>(i))) missing += " " + std::to_string(i);
    EXPECT_TRUE(complete) << "missing:" << missing;
  }
  {
    std::lock_guard lock(senders.mutex);
    ASSERT_TRUE(senders.rtx);
    guint requests = 0;
    guint packets = 0;
    // A retransmission counts once its push has returned, possibly after it arrived.
    rtxtest::wait_for([&] {
      g_object_get(senders.rtx.get(), "num-rtx-packets", &packets, nullptr);
      // At least one retransmission per loss, which is 16 with the current lost.
      return packets >= static_cast<guint>(expected_losses());
    });
    g_object_get(senders.rtx.get(), "num-rtx-requests", &requests, "num-rtx-packets", &packets,
                 nullptr);
    EXPECT_GE(packets, static_cast<guint>(expected_losses()));
    // The test requires at least as many requests as retransmitted packets; repeated NACKs for one
    // seqnum raise requests further.
    EXPECT_GE(requests, packets);
  }
  // Stopping here, before received and senders leave scope, ends the streaming threads whose
  // callbacks use them.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

}  // namespace
