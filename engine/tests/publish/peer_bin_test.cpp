// The Publisher in this process with real peer bins on a playing pipeline whose main stream
// is ready, on a hand-set clock: a pipeline error inside one peer's bin removes that peer
// alone, callbacks that post more events between two ticks than the event queue holds stop
// publication, the negotiation timeout on the publisher's clock, and the answer's second
// chance after a refused one.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "answerer.hpp"
#include "peer_bins.hpp"

namespace {

using test::by_name;
using test::Json;
using test::PeerBins;
using namespace std::chrono_literals;

// Any element inside the peer's webrtcbin (its transport or RTP bins).
gst::Ref<GstElement> inside_webrtcbin(GstElement* rtc) {
  gst::Ref<GstElement> found;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(rtc));
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    found = gst::Ref<GstElement>::borrow(GST_ELEMENT(g_value_get_object(&item)));
    g_value_unset(&item);
  }
  gst_iterator_free(it);
  return found;
}

TEST_F(PeerBins, ErrorInsideOnePeerRemovesThatPeerAlone) {
  create("bystander");
  ASSERT_FALSE(wait_peer_event("bystander", "offer").is_null());
  GstBus* bus = GST_ELEMENT_BUS(pipeline_.get());

  struct Case {
    const char* what;
    std::function<gst::Ref<GstElement>(GstElement* bin)> element;
  };
  const Case cases[] = {
      {"payloader", [](GstElement* bin) { return by_name(bin, "pay"); }},
      {"webrtcbin", [](GstElement* bin) { return by_name(bin, "rtc"); }},
      {"element inside the webrtcbin",
       [](GstElement* bin) { return inside_webrtcbin(by_name(bin, "rtc").get()); }},
  };
  int bin_number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string victim = std::string("victim-") + std::to_string(bin_number);
    create(victim);
    ++bin_number;
    ASSERT_FALSE(wait_peer_event(victim, "offer").is_null());
    auto bin = peer_bin(bin_number);
    ASSERT_TRUE(bin);
    auto element = c.element(bin.get());
    ASSERT_TRUE(element);

    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "broken");
    gst_element_post_message(element.get(),
                             gst_message_new_error(GST_OBJECT(element.get()), error, "test"));
    g_error_free(error);
    auto message = gst::MiniRef<GstMessage>::adopt(
        gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GST_MESSAGE_ERROR));
    ASSERT_TRUE(message);
    auto isolated = publisher_->isolate_error(GST_MESSAGE_SRC(message.get()));
    ASSERT_TRUE(isolated) << isolated.error();
    EXPECT_TRUE(*isolated);

    Json closed = wait_peer_event(victim, "peerClosed");
    ASSERT_FALSE(closed.is_null());
    EXPECT_EQ(closed["data"]["detail"], Json({{"reason", "peerPipelineError"}}));
    EXPECT_FALSE(by_name(pipeline_.get(), GST_OBJECT_NAME(bin.get())));
    EXPECT_EQ(publisher_->peer_count(), 1u);
    // The other peer is still served, and the victim's identity is gone.
    EXPECT_EQ(*command("peer.keyframe", {{"clientId", "bystander"}, {"generation", 1}}),
              Json({{"requested", true}}));
    EXPECT_EQ(*command("peer.keyframe", {{"clientId", victim}, {"generation", 1}}),
              Json({{"ignored", true}, {"reason", "stalePeerGeneration"}}));
  }

  // An error outside every peer bin is not publication's to absorb.
  auto isolated = publisher_->isolate_error(GST_OBJECT(encoder_.get()));
  ASSERT_TRUE(isolated);
  EXPECT_FALSE(*isolated);
  EXPECT_EQ(publisher_->peer_count(), 1u);
  auto tick = publisher_->tick();
  ASSERT_TRUE(tick) << tick.error();
  EXPECT_FALSE(*tick);
}

// An offer that is never answered is removed once more than 15 s have passed on the
// publisher's clock. That removal is no failure: the client may come back at once.
TEST_F(PeerBins, UnansweredPeerTimesOutAfterFifteenSeconds) {
  create("slow");
  ASSERT_FALSE(wait_peer_event("slow", "offer").is_null());
  now_ += 15s;
  const auto at_limit = peer_events_during("slow", 300ms);
  EXPECT_EQ(std::count(at_limit.begin(), at_limit.end(), "peerClosed"), 0);
  now_ += 1ms;
  const Json closed = wait_peer_event("slow", "peerClosed");
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(closed["data"]["detail"], Json({{"reason", "negotiationTimeout"}}));
  EXPECT_EQ(publisher_->peer_count(), 0u);
  create("slow", 2);
}

// An answer that webrtcbin refuses is reported and leaves the offer pending, so the parent
// can send a good answer after it.
TEST_F(PeerBins, RefusedAnswerLeavesRoomForAGoodOne) {
  create("viewer");
  const Json offer = wait_peer_event("viewer", "offer");
  ASSERT_FALSE(offer.is_null());
  test::Answerer answerer;
  const std::string good = answerer.answer(offer["data"]["detail"]["sdp"]);
  ASSERT_FALSE(good.starts_with("error: ")) << good;
  // Without its ICE credentials the answer parses but cannot be applied.
  std::string bad;
  for (size_t at = 0; at < good.size();) {
    const size_t end = good.find('\n', at);
    const std::string line = good.substr(at, end == std::string::npos ? end : end + 1 - at);
    if (!line.starts_with("a=ice-ufrag") && !line.starts_with("a=ice-pwd")) bad += line;
    at = end == std::string::npos ? good.size() : end + 1;
  }
  ASSERT_NE(bad, good);

  const Json identity = {{"clientId", "viewer"}, {"generation", 1}};
  Json args = identity;
  args["sdp"] = bad;
  auto refused = command("peer.answer", args);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, Json({{"accepted", true}}));
  const Json error = wait_peer_event("viewer", "peerError");
  ASSERT_FALSE(error.is_null());
  EXPECT_EQ(error["data"]["detail"], Json({{"stage", "setRemoteDescription"}}));
  EXPECT_EQ(publisher_->peer_count(), 1u);

  args["sdp"] = good;
  auto accepted = command("peer.answer", args);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, Json({{"accepted", true}}));
  EXPECT_FALSE(wait_peer_event("viewer", "answerApplied").is_null());
  // Once applied, a further answer has no offer to answer.
  EXPECT_EQ(*command("peer.answer", args), Json({{"ignored", true}, {"reason", "noPendingOffer"}}));
}

// libnice would otherwise send SSDP discovery to every LAN for each viewer and ask the
// router for port mappings the engine never announced.
TEST_F(PeerBins, IceAgentAsksNoRouterForPortMappings) {
  create("a");
  auto rtc = by_name(peer_bin(1).get(), "rtc");
  ASSERT_TRUE(rtc);
  GObject* ice = nullptr;
  g_object_get(rtc.get(), "ice-agent", &ice, nullptr);
  auto ice_ref = gst::Ref<GObject>::adopt(ice);
  ASSERT_TRUE(ice_ref);
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  auto agent_ref = gst::Ref<GObject>::adopt(agent);
  ASSERT_TRUE(agent_ref);
  gboolean upnp = TRUE;
  g_object_get(agent, "upnp", &upnp, nullptr);
  EXPECT_FALSE(upnp);
}

// Keyframe requests from a peer's RTP stack travel upstream out of its "frames" appsrc; each
// one becomes an event for the main loop.
class EventBurst : public PeerBins {
 protected:
  void SetUp() override {
    PeerBins::SetUp();
    if (HasFatalFailure()) return;
    create("a");
    ASSERT_FALSE(wait_peer_event("a", "offer").is_null());
    // Let ICE gathering finish, so that only the burst posts events from here on.
    auto rtc = by_name(peer_bin(1).get(), "rtc");
    ASSERT_TRUE(rtc);
    const auto until = std::chrono::steady_clock::now() + 20s;
    GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    while (gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE &&
           std::chrono::steady_clock::now() < until) {
      ASSERT_TRUE(publisher_->tick());
      g_usleep(10000);
      g_object_get(rtc.get(), "ice-gathering-state", &gathering, nullptr);
    }
    ASSERT_EQ(gathering, GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(publisher_->tick());
    auto frames = by_name(peer_bin(1).get(), "frames");
    auto src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(frames.get(), "src"));
    parser_sink_ = gst::Ref<GstPad>::adopt(gst_pad_get_peer(src.get()));
    ASSERT_TRUE(parser_sink_);
  }

  void request_keyframes(int count) {
    for (int i = 0; i < count; ++i) {
      gst_pad_push_event(parser_sink_.get(),
                         gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }
  }

  gst::Ref<GstPad> parser_sink_;
};

TEST_F(EventBurst, WithinTheQueueEveryRequestReachesTheEncoder) {
  const uint64_t before = fanout_->keyframe_requests.load();
  request_keyframes(100);
  auto tick = publisher_->tick();
  ASSERT_TRUE(tick) << tick.error();
  EXPECT_FALSE(*tick);
  EXPECT_EQ(fanout_->keyframe_requests.load() - before, 100u);
}

TEST_F(EventBurst, OverflowStopsAtTheNextTick) {
  request_keyframes(int(publish::Events::kCapacity) + 1);
  auto tick = publisher_->tick();
  ASSERT_FALSE(tick);
  EXPECT_EQ(tick.error(), "WebRTC event queue overflow");
  // The loss is not forgotten: every later tick fails the same way.
  tick = publisher_->tick();
  ASSERT_FALSE(tick);
  EXPECT_EQ(tick.error(), "WebRTC event queue overflow");
}

}  // namespace
