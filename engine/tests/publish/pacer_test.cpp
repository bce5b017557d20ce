// The pacer on our real rtpgccbwe: its settings, the bound on the bytes inside it, the
// feedback it turns into delivery samples, and the guard on the retransmission sender.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "gst/element.hpp"
#include "gst/factory.hpp"
#include "gst/ref.hpp"
#include "publish/pacer.hpp"
#include "publish/plugins.hpp"
#include "session.hpp"
#include "wake/wake.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class PacerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    auto loaded = publish::load_rsrtp(ZELTRANE_PLUGIN_DIR);
    ASSERT_TRUE(loaded) << loaded.error();
  }
  void TearDown() override {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }

  std::unique_ptr<publish::Pacer> make(uint32_t source, uint32_t ceiling) {
    auto pacer = publish::Pacer::create(source, ceiling, failed);
    EXPECT_TRUE(pacer) << pacer.error();
    return pacer ? std::move(*pacer) : nullptr;
  }

  // appsrc ! the pacer's estimator ! appsink, playing.
  void play_through(publish::Pacer& pacer) {
    pipeline = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
    GstElement* src = gst_element_factory_make("appsrc", "src");
    GstElement* sink = gst_element_factory_make("appsink", "sink");
    auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000"));
    g_object_set(src, "format", GST_FORMAT_TIME, "caps", caps.get(), nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), src, pacer.element(), sink, nullptr);
    ASSERT_TRUE(gst_element_link_many(src, pacer.element(), sink, nullptr));
    appsrc = GST_APP_SRC(src);
    appsink = GST_APP_SINK(sink);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }

  // An RTP packet of `size` bytes in all.
  GstFlowReturn send(size_t size, guint8 payload_type = 96) {
    GstBuffer* packet = gst_rtp_buffer_new_allocate(size - 12, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, payload_type);
    gst_rtp_buffer_set_seq(&rtp, sequence++);
    gst_rtp_buffer_set_ssrc(&rtp, 1234);
    gst_rtp_buffer_unmap(&rtp);
    GST_BUFFER_PTS(packet) = 0;
    return gst_app_src_push_buffer(appsrc, packet);
  }

  // Ends the stream and counts what came out of the estimator.
  size_t drain() {
    gst_app_src_end_of_stream(appsrc);
    size_t received = 0;
    while (auto sample = gst::MiniRef<GstSample>::adopt(
               gst_app_sink_try_pull_sample(appsink, 20 * GST_SECOND))) {
      ++received;
    }
    EXPECT_TRUE(gst_app_sink_is_eos(appsink));
    return received;
  }

  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  gst::Ref<GstElement> pipeline;
  GstAppSrc* appsrc = nullptr;
  GstAppSink* appsink = nullptr;
  uint16_t sequence = 0;
};

guint uint_property(GstElement* element, const char* name) {
  guint value = 0;
  g_object_get(element, name, &value, nullptr);
  return value;
}

TEST_F(PacerTest, CreationSetsTheEstimatorAndTheQueueLimit) {
  struct Case {
    uint32_t source, ceiling;
    guint max_bitrate, estimate;
    uint64_t queue_limit;
  };
  const Case cases[] = {
      {1'000'000, 2'000'000, 2'400'000, 1'200'000, 50'000 + 65'536},
      {2'000'000, 2'000'000, 2'400'000, 2'400'000, 115'536},
      {4'294'967'295u, 4'294'967'295u, 4'294'967'295u, 4'294'967'295u, 107'439'718},
  };
  for (const auto& c : cases) {
    auto pacer = make(c.source, c.ceiling);
    ASSERT_TRUE(pacer);
    EXPECT_EQ(uint_property(pacer->element(), "min-bitrate"), 1000u);
    EXPECT_EQ(uint_property(pacer->element(), "max-bitrate"), c.max_bitrate);
    EXPECT_EQ(pacer->estimated_bitrate(), c.estimate);
    EXPECT_EQ(pacer->queue_limit(), c.queue_limit);
    EXPECT_TRUE(gst::made_by(pacer->element(), "rtpgccbwe"));
    EXPECT_EQ(pacer->feedback_events(), 0u);
    EXPECT_EQ(pacer->overflows().total(), 0u);
    pacer->seed_estimate(1'500'000);
    EXPECT_EQ(pacer->estimated_bitrate(), 1'500'000u);
  }
}

TEST_F(PacerTest, PacketFillingTheQueueExactlyPasses) {
  // 40 Mbit/s: a limit of 1,000,000 + 65,536 bytes.
  auto pacer = make(40'000'000, 40'000'000);
  play_through(*pacer);
  ASSERT_EQ(send(pacer->queue_limit()), GST_FLOW_OK);
  EXPECT_EQ(drain(), 1u);
  EXPECT_FALSE(*failed);
  auto state = pacer->state(nullptr, Clock::now());
  EXPECT_EQ(state["peakQueuedBytes"], pacer->queue_limit());
  EXPECT_EQ(state["queuedBytes"], 0u) << "what left the estimator is no longer counted";
  EXPECT_EQ(state["queueLimitBytes"], 1'065'536u);
  EXPECT_EQ(state["attached"], false);
  EXPECT_TRUE(state["delivery"].is_null());
}

TEST_F(PacerTest, OneByteMoreIsDroppedAndCountedAndThePeerGoesOnSending) {
  auto pacer = make(40'000'000, 40'000'000);
  play_through(*pacer);
  wake::wait(wake::Clock::now());  // nothing pending from before
  send(pacer->queue_limit() + 1);
  EXPECT_TRUE(test::wait_for([&] { return pacer->overflows().pacing == 1; }));
  // The main loop is woken to judge it at once; the streaming thread fails no one.
  EXPECT_EQ(wake::wait(wake::Clock::now()), wake::Woken::Posted);
  EXPECT_FALSE(*failed);
  send(100);
  EXPECT_EQ(drain(), 1u);
  auto state = pacer->state(nullptr, Clock::now());
  EXPECT_EQ(state["overflowDroppedBytes"], pacer->queue_limit() + 1);
  EXPECT_EQ(state["peakQueuedBytes"], 100u);
  EXPECT_EQ(pacer->overflows().rtx, 0u);
}

TEST_F(PacerTest, AnOverflowingListKeepsWhatFits) {
  auto pacer = make(40'000'000, 40'000'000);
  const uint64_t limit = pacer->queue_limit();
  play_through(*pacer);
  send(limit + 1);  // alone above the limit: dropped
  // A list whose first packet fills the queue to 100 bytes short of the limit: the two
  // packets after it would exceed it and are dropped; the first passes.
  GstBufferList* list = gst_buffer_list_new();
  for (size_t size : {limit - 100, size_t{200}, size_t{50}}) {
    GstBuffer* packet = gst_rtp_buffer_new_allocate(size - 12, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_seq(&rtp, sequence++);
    gst_rtp_buffer_set_ssrc(&rtp, 1234);
    gst_rtp_buffer_unmap(&rtp);
    GST_BUFFER_PTS(packet) = 0;
    gst_buffer_list_add(list, packet);
  }
  ASSERT_EQ(gst_app_src_push_buffer_list(appsrc, list), GST_FLOW_OK);
  // The list has gone through the probe and out of the estimator.
  EXPECT_TRUE(test::wait_for([&] {
    auto now = pacer->state(nullptr, Clock::now());
    return now["overflowDroppedBytes"] == limit + 1 + 250 && now["queuedBytes"] == 0u;
  }));
  send(100);  // the peer still sends
  EXPECT_EQ(drain(), 2u);
  EXPECT_EQ(pacer->overflows().pacing, 2u);
  EXPECT_FALSE(*failed);
  auto state = pacer->state(nullptr, Clock::now());
  EXPECT_EQ(state["overflowDroppedBytes"], limit + 1 + 250);
  EXPECT_EQ(state["peakQueuedBytes"], limit - 100);
}

TEST_F(PacerTest, SettlingAfterAMoveDownDropsTheExcessWithoutCountingIt) {
  auto pacer = make(40'000'000, 40'000'000);
  play_through(*pacer);
  pacer->settle(std::chrono::seconds(60));
  send(pacer->queue_limit() + 1);
  send(100);
  EXPECT_TRUE(test::wait_for(
      [&] { return pacer->state(nullptr, Clock::now())["overflowDroppedBytes"] != 0u; }));
  EXPECT_EQ(pacer->overflows().total(), 0u);
  // Once the period is over, an overflow counts again.
  pacer->settle(std::chrono::nanoseconds(0));
  send(pacer->queue_limit() + 1);
  EXPECT_TRUE(test::wait_for([&] { return pacer->overflows().pacing == 1; }));
  EXPECT_FALSE(*failed);
  EXPECT_EQ(drain(), 1u);
}

// A packet kind of the negotiated session: 97 as the rows name it, 96 video.
publish::PayloadKinds kinds_with(publish::PacketKind kind_97) {
  publish::PayloadKinds kinds;
  kinds.fill(publish::PacketKind::Other);
  kinds[96] = publish::PacketKind::Video;
  kinds[97] = kind_97;
  return kinds;
}

TEST_F(PacerTest, RetransmissionsFillOnlyHalfTheQueueAndSoundAlwaysPasses) {
  struct Case {
    const char* name;
    publish::PacketKind kind_97;
    // Bytes of payload type 97 dropped: past the half, then while settling.
    uint64_t dropped_past_half, dropped_settling;
  };
  const Case cases[] = {
      {"retransmissions", publish::PacketKind::Retransmission, 13, 13},
      // A support session's Opus: through a congested pacer it keeps flowing.
      {"sound", publish::PacketKind::Audio, 0, 0},
      // Before the answer names the payload types nothing is taken for a retransmission.
      {"not negotiated", publish::PacketKind::Other, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Paced at 30 kbit/s: the first packet leaves at once and the ones after it wait for
    // seconds, so that the queue holds exactly what the test put in.
    auto pacer = make(10'000, 1'000'000);
    pacer->set_payload_kinds(kinds_with(c.kind_97));
    const uint64_t half = pacer->queue_limit() / 2;
    play_through(*pacer);
    const auto state = [&] { return pacer->state(nullptr, Clock::now()); };
    ASSERT_EQ(send(half), GST_FLOW_OK);
    ASSERT_TRUE(test::wait_for(
        [&] { return state()["peakQueuedBytes"] == half && state()["queuedBytes"] == 0u; }));
    ASSERT_EQ(send(1000), GST_FLOW_OK);             // video, queued
    ASSERT_EQ(send(half - 1000, 97), GST_FLOW_OK);  // 97 filling the half exactly
    ASSERT_EQ(send(13, 97), GST_FLOW_OK);           // one more past the half
    ASSERT_EQ(send(1200), GST_FLOW_OK);             // video goes on into the other half
    const uint64_t queued = half + 1200 + 13 - c.dropped_past_half;
    EXPECT_TRUE(test::wait_for([&] { return state()["queuedBytes"] == queued; }));
    EXPECT_EQ(state()["overflowDroppedBytes"], c.dropped_past_half);
    // Settling after a move down, no retransmission passes; video and sound do.
    pacer->settle(std::chrono::seconds(60));
    ASSERT_EQ(send(13, 97), GST_FLOW_OK);
    ASSERT_EQ(send(100), GST_FLOW_OK);
    EXPECT_TRUE(test::wait_for(
        [&] { return state()["queuedBytes"] == queued + 100 + 13 - c.dropped_settling; }));
    // The queue nearly full of video: 97 past the limit is dropped as an overflow, unless it
    // is sound, which passes even then.
    const uint64_t limit = pacer->queue_limit();
    pacer->settle(std::chrono::nanoseconds(0));
    ASSERT_EQ(send(limit - state()["queuedBytes"].get<uint64_t>() - 100), GST_FLOW_OK);
    const uint64_t dropped = state()["overflowDroppedBytes"].get<uint64_t>();
    ASSERT_EQ(send(1500, 97), GST_FLOW_OK);
    if (c.kind_97 == publish::PacketKind::Audio) {
      EXPECT_TRUE(test::wait_for([&] { return state()["peakQueuedBytes"] > limit; }));
      EXPECT_EQ(state()["overflowDroppedBytes"], dropped);
      EXPECT_EQ(pacer->overflows().pacing, 0u);
    } else {
      EXPECT_TRUE(
          test::wait_for([&] { return state()["overflowDroppedBytes"] == dropped + 1500; }));
      EXPECT_EQ(pacer->overflows().pacing, c.kind_97 == publish::PacketKind::Other ? 1u : 0u);
    }
    EXPECT_FALSE(*failed);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    pipeline = {};
    sequence = 0;
  }
}

TEST_F(PacerTest, RelievingDropsTheEstimatorsQueue) {
  // Paced at 100 kbit/s, 30 packets of 1200 bytes take about 3 s to leave.
  auto pacer = make(100'000, 1'000'000);
  const bool has_drop_queue = g_signal_lookup("drop-queue", G_OBJECT_TYPE(pacer->element())) != 0;
  play_through(*pacer);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(send(1200), GST_FLOW_OK);
  send(pacer->queue_limit() + 1);
  ASSERT_TRUE(test::wait_for([&] { return pacer->overflows().pacing == 1; }));
  const auto queued = [&] {
    return pacer->state(nullptr, Clock::now())["queuedBytes"].get<uint64_t>();
  };
  const uint64_t before = queued();
  const uint64_t dropped = pacer->relieve();
  const uint64_t after = queued();
  // The counts are the tier pass's record of what happened: relieving keeps them.
  EXPECT_EQ(pacer->overflows().pacing, 1u);
  EXPECT_FALSE(*failed);
  EXPECT_LE(dropped, before);
  EXPECT_LE(after, before - dropped) << "the dropped bytes are no longer counted as queued";
  EXPECT_EQ(pacer->state(nullptr, Clock::now())["queueDroppedBytes"], dropped);
  if (has_drop_queue) {
    EXPECT_GT(dropped, 0u) << "the estimator held a paced backlog";
  } else {
    EXPECT_EQ(dropped, 0u) << "without the action signal nothing is dropped";
  }
}

TEST_F(PacerTest, RetransmissionOverflowIsCountedOutsideSettling) {
  for (bool settling : {false, true}) {
    SCOPED_TRACE(settling ? "settling" : "steady");
    auto pacer = make(1'000'000, 1'000'000);
    if (settling) pacer->settle(std::chrono::seconds(60));
    // The guard sees retransmission senders added anywhere below the bin it watches.
    auto outer = gst::Ref<GstElement>::adopt(gst_bin_new(nullptr));
    GstElement* inner = gst_bin_new(nullptr);
    gst_bin_add(GST_BIN(outer.get()), inner);
    ASSERT_TRUE(pacer->attach_rtx_guard(outer.get()));
    auto made = gst::make_element("rtprtxsend");
    ASSERT_TRUE(made) << made.error();
    GstElement* rtx = made->get();
    gst_bin_add(GST_BIN(inner), rtx);  // the bin takes its own reference
    EXPECT_EQ(uint_property(rtx, "max-pending-bytes"), pacer->queue_limit());
    wake::wait(wake::Clock::now());  // nothing pending from before
    g_signal_emit_by_name(rtx, "pending-queue-overflow");
    EXPECT_EQ(pacer->overflows().rtx, settling ? 0u : 1u);
    EXPECT_FALSE(*failed);
    // A counted overflow wakes the main loop to judge it at once.
    EXPECT_EQ(wake::wait(wake::Clock::now()),
              settling ? wake::Woken::Deadline : wake::Woken::Posted);
  }
}

TEST_F(PacerTest, AlreadyFailedPeerSendsNothing) {
  auto pacer = make(40'000'000, 40'000'000);
  play_through(*pacer);
  *failed = true;
  send(100);
  EXPECT_EQ(drain(), 0u);
  EXPECT_EQ(pacer->overflows().total(), 0u);
}

// One reported packet as rtpsession describes it.
GstStructure* packet(uint64_t local_ts, uint32_t seqnum, bool lost, GstClockTime remote_ts) {
  GstStructure* structure =
      gst_structure_new("RTPTWCCPacket", "local-ts", G_TYPE_UINT64, local_ts, "seqnum", G_TYPE_UINT,
                        seqnum, "size", G_TYPE_UINT, 1000u, "lost", G_TYPE_BOOLEAN, lost, nullptr);
  if (remote_ts != 0) gst_structure_set(structure, "remote-ts", G_TYPE_UINT64, remote_ts, nullptr);
  return structure;
}

void send_feedback(publish::Pacer& pacer, std::vector<GstStructure*> packets) {
  GValue array = G_VALUE_INIT;
  gst_value_array_init(&array, packets.size());
  for (GstStructure* structure : packets) {
    GValue item = G_VALUE_INIT;
    g_value_init(&item, GST_TYPE_STRUCTURE);
    g_value_take_boxed(&item, structure);
    gst_value_array_append_and_take_value(&array, &item);
  }
  GstStructure* feedback = gst_structure_new_empty("RTPTWCCPackets");
  gst_structure_take_value(feedback, "packets", &array);
  auto src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(pacer.element(), "src"));
  gst_pad_send_event(src.get(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, feedback));
}

TEST_F(PacerTest, FeedbackBecomesDeliverySamples) {
  auto pacer = make(1'000'000, 1'000'000);
  play_through(*pacer);
  constexpr uint64_t kSecond = GST_SECOND;
  std::vector<GstStructure*> packets;
  // 16 received packets over 1.5 s of local and remote time, and 4 lost ones.
  for (uint32_t i = 0; i < 16; ++i)
    packets.push_back(packet(kSecond + i * kSecond / 10, i, false, 9 * kSecond + i * kSecond / 10));
  for (uint32_t i = 16; i < 20; ++i)
    packets.push_back(packet(kSecond + i * kSecond / 10, i, true, 0));
  // Skipped: received without a remote time, a wrong type, a missing field, no local time.
  packets.push_back(packet(3 * kSecond, 20, false, 0));
  GstStructure* wrong = packet(3 * kSecond, 21, false, 10 * kSecond);
  gst_structure_set(wrong, "seqnum", G_TYPE_INT, 21, nullptr);
  packets.push_back(wrong);
  GstStructure* partial = packet(3 * kSecond, 22, false, 10 * kSecond);
  gst_structure_remove_field(partial, "size");
  packets.push_back(partial);
  packets.push_back(packet(GST_CLOCK_TIME_NONE, 23, true, 0));
  send_feedback(*pacer, packets);

  EXPECT_EQ(pacer->feedback_events(), 1u);
  auto delivery = pacer->delivery(Clock::now());
  ASSERT_TRUE(delivery);
  EXPECT_EQ((*delivery)["samples"], 20u);
  EXPECT_DOUBLE_EQ((*delivery)["lossFraction"].get<double>(), 4.0 / 20);
  EXPECT_DOUBLE_EQ((*delivery)["receivedBitrate"].get<double>(), 16 * 8000 / 1.5);
  EXPECT_EQ(pacer->state(nullptr, Clock::now())["delivery"], *delivery);

  // An event without packets still counts; packets sent before a reset are ignored.
  send_feedback(*pacer, {});
  EXPECT_EQ(pacer->feedback_events(), 2u);
  pacer->reset_window(10 * kSecond);
  EXPECT_FALSE(pacer->delivery(Clock::now()));
  send_feedback(*pacer, {packet(5 * kSecond, 30, true, 0)});
  std::vector<GstStructure*> after;
  for (uint32_t i = 0; i < 16; ++i)
    after.push_back(
        packet(10 * kSecond + i * kSecond / 15, 40 + i, false, 20 * kSecond + i * kSecond / 15));
  send_feedback(*pacer, after);
  delivery = pacer->delivery(Clock::now());
  ASSERT_TRUE(delivery);
  EXPECT_EQ((*delivery)["samples"], 16u);
  EXPECT_EQ(pacer->feedback_events(), 4u);
}

// The first element of factory `factory` anywhere inside `bin`.
gst::Ref<GstElement> find_inside(GstElement* bin, const char* factory) {
  GstIterator* iterator = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  gst::Ref<GstElement> found;
  while (!found && gst_iterator_next(iterator, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (gst::made_by(element, factory)) found = gst::Ref<GstElement>::borrow(element);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(iterator);
  return found;
}

TEST_F(PacerTest, PacesARealSessionWithFeedbackAndGuardsRetransmissions) {
  auto pacer = make(500'000, 1'000'000);
  std::optional<test::Session> live;
  test::Session& session = live.emplace();
  pacer->connect_aux_sender(session.sender());
  ASSERT_TRUE(pacer->attach_rtx_guard(session.sender()));
  ASSERT_TRUE(session.connect());
  ASSERT_TRUE(test::wait_for(
      [&] { return session.state() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED; }));
  EXPECT_TRUE(test::wait_for([&] { return pacer->feedback_events() > 0; }))
      << "no transport-wide feedback reached the estimator";
  EXPECT_TRUE(test::wait_for([&] { return pacer->delivery(Clock::now()).has_value(); }));
  auto state = pacer->state(session.sender(), Clock::now());
  EXPECT_EQ(state["attached"], true);
  EXPECT_GT(state["peakQueuedBytes"].get<uint64_t>(), 0u);
  EXPECT_GT(state["estimatedBitrate"].get<uint64_t>(), 0u);
  EXPECT_FALSE(*failed);
  EXPECT_EQ(pacer->state(nullptr, Clock::now())["attached"], false);

  // "do-nack" brought in a retransmission sender: bounded by the pacer's limit.
  auto rtx = find_inside(session.sender(), "rtprtxsend");
  ASSERT_TRUE(rtx);
  EXPECT_EQ(uint_property(rtx.get(), "max-pending-bytes"), pacer->queue_limit());
  EXPECT_EQ(uint_property(rtx.get(), "max-size-time"), 250u);
  g_signal_emit_by_name(rtx.get(), "pending-queue-overflow");
  EXPECT_EQ(pacer->overflows().rtx, 1u);
  EXPECT_FALSE(*failed);
  EXPECT_EQ(pacer->overflows().pacing, 0u);

  // The webrtcbin owned the estimator only while it lived: the pacer's is the last reference.
  rtx.reset();
  live.reset();
  EXPECT_TRUE(test::wait_for([&] { return GST_OBJECT_REFCOUNT_VALUE(pacer->element()) == 1; }))
      << GST_OBJECT_REFCOUNT_VALUE(pacer->element());
  EXPECT_EQ(GST_OBJECT_PARENT(pacer->element()), nullptr);
}

}  // namespace
