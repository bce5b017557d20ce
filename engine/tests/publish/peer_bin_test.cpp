// The Publisher in this process with real peer bins on a playing pipeline whose main stream
// is ready, on a hand-set clock: a pipeline error inside one peer's bin removes that peer
// alone, callbacks that post more events between two ticks than the event queue holds stop
// publication, the negotiation timeout on the publisher's clock, and the answer's second
// chance after a refused one.
#include <fcntl.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "control/writer.hpp"
#include "encoded.hpp"
#include "json/parse.hpp"
#include "publish/plugins.hpp"
#include "publish/publisher.hpp"
#include "webrtc.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

gst::Ref<GstElement> by_name(GstElement* bin, const std::string& name) {
  return gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name.c_str()));
}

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

class PeerBins : public testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(publish::load_rsrtp(ZELTRANE_PLUGIN_DIR));
    std::array<int, 2> out{}, in{};
    ASSERT_EQ(pipe2(out.data(), O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in.data(), O_CLOEXEC), 0);
    out_ = out[0];
    in_ = in[1];
    pipeline_ = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
    encoder_ = gst::Ref<GstElement>::adopt(gst_element_factory_make("identity", "encoder"));
    gst_bin_add(GST_BIN(pipeline_.get()), GST_ELEMENT(gst_object_ref(encoder_.get())));
    ASSERT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // One real access unit makes the main stream ready with its AVC configuration.
    fanout_ = std::make_shared<publish::Fanout>();
    auto frames = test::encode(1, 30);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(fanout_->push(frames[0].get()));

    publish::Setup setup;
    setup.pipeline = pipeline_;
    setup.main_encoder = encoder_;
    setup.main_fanout = fanout_;
    setup.scene = [](std::string_view, const json::Value&) -> publish::Result<Json> {
      return Json::object();
    };
    setup.writer = std::make_unique<control::FdWriter>(out[1], true);
    setup.input = {in[0], true};
    setup.log = [](std::string_view) {};
    setup.clock = [this] { return now_; };
    auto publisher = publish::Publisher::create(std::move(setup));
    ASSERT_TRUE(publisher) << publisher.error();
    publisher_ = std::move(*publisher);
  }

  void TearDown() override {
    if (publisher_) {
      EXPECT_TRUE(publisher_->close());
    }
    publisher_.reset();
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    close(in_);
    close(out_);
  }

  publish::Result<Json> command(std::string_view name, const Json& args) {
    auto parsed = json::parse(args.dump());
    EXPECT_TRUE(parsed);
    return publisher_->command(name, *parsed);
  }

  publish::Result<Json> try_create(const std::string& client, uint64_t generation) {
    return command("peer.create", {{"clientId", client},
                                   {"generation", generation},
                                   {"turnServers", Json::array()},
                                   {"relayOnly", false},
                                   {"orderedInput", false}});
  }

  void create(const std::string& client, uint64_t generation = 1) {
    auto created = try_create(client, generation);
    ASSERT_TRUE(created) << created.error();
    ASSERT_EQ(*created, Json({{"accepted", true}}));
  }

  // Ticks and reads the parent's lines until one matches, for at most 20 s.
  Json wait_line(const std::function<bool(const Json&)>& match,
                 std::chrono::milliseconds within = 20s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto tick = publisher_->tick();
      EXPECT_TRUE(tick) << tick.error();
      if (!tick) return nullptr;
      pollfd fd{out_, POLLIN, 0};
      while (poll(&fd, 1, 10) > 0) {
        char c = 0;
        if (read(out_, &c, 1) != 1) return nullptr;
        if (c != '\n') {
          line_ += c;
          continue;
        }
        Json message = Json::parse(line_);
        line_.clear();
        if (match(message)) return message;
      }
    }
    return nullptr;
  }

  Json wait_peer_event(const std::string& client, std::string_view name) {
    return wait_line([&](const Json& m) {
      return m.value("event", "") == name && m["data"]["clientId"] == client;
    });
  }

  // The names of the events of `client` that ticks for `span` of real time bring.
  std::vector<std::string> peer_events_during(const std::string& client,
                                              std::chrono::milliseconds span) {
    std::vector<std::string> names;
    wait_line(
        [&](const Json& m) {
          if (m["data"].value("clientId", "") == client) names.push_back(m.value("event", ""));
          return false;
        },
        span);
    return names;
  }

  // The peer bin of the n-th peer created (peer bins are numbered from 1).
  gst::Ref<GstElement> peer_bin(int n) {
    return by_name(pipeline_.get(), "remote_peer_" + std::to_string(n));
  }

  publish::TimePoint now_ = std::chrono::steady_clock::now();
  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstElement> encoder_;
  std::shared_ptr<publish::Fanout> fanout_;
  std::unique_ptr<publish::Publisher> publisher_;
  std::string line_;
  int out_ = -1;
  int in_ = -1;
};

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

// A receiving webrtcbin that answers an offer as a viewer would, without connecting.
class Answerer {
 public:
  Answerer() {
    pipeline_ = gst::Ref<GstElement>::adopt(gst_pipeline_new("answerer"));
    rtc_ = gst::Ref<GstElement>::adopt(gst_element_factory_make("webrtcbin", "answer"));
    g_object_set(rtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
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
  ~Answerer() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

  // The answer's SDP text, or an error text starting with "error: ".
  std::string answer(const std::string& offer) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &message);
    auto* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
    std::string error = support::apply(rtc_.get(), "set-remote-description", remote);
    gst_webrtc_session_description_free(remote);
    if (!error.empty()) return "error: " + error;
    GstWebRTCSessionDescription* local = support::describe(rtc_.get(), "create-answer");
    if (local == nullptr) return "error: no answer";
    error = support::apply(rtc_.get(), "set-local-description", local);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string answer = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return error.empty() ? answer : "error: " + error;
  }

 private:
  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstElement> rtc_;
};

// An answer that webrtcbin refuses is reported and leaves the offer pending, so the parent
// can send a good answer after it.
TEST_F(PeerBins, RefusedAnswerLeavesRoomForAGoodOne) {
  create("viewer");
  const Json offer = wait_peer_event("viewer", "offer");
  ASSERT_FALSE(offer.is_null());
  Answerer answerer;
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
