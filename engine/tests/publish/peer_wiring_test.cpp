// What the publisher's router and tick do with one peer, in this process on a hand-set clock:
// the cool-down after a removal for a failure, remote ICE candidates of another ICE
// generation, and, with a webrtcbin viewer connected over 127.0.0.1, the reopening of the
// primary data lane up to its limit, the bound on what peer.send may leave unsent and the
// budget of what the viewer sends.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "answerer.hpp"
#include "gst/factory.hpp"
#include "peer_bins.hpp"
#include "webrtc.hpp"

namespace {

using test::by_name;
using test::Json;
using test::PeerBins;
using namespace std::chrono_literals;

// ---- cool-down ----

// Of the removal reasons, those that stand for a failure of the viewer make the same client
// wait 2 s on the publisher's clock before a new generation is admitted; others do not.
TEST_F(PeerBins, RemovalForAFailureStartsTheCooldown) {
  struct Case {
    const char* reason;
    bool cools_down;
  };
  const Case cases[] = {
      {"pacingQueueLimit", true},      {"rtxQueueLimit", true},    {"tierSwitchTimeout", true},
      {"insufficientBandwidth", true}, {"transportClosed", false}, {"requested", false},
      {"dataChannelFlood", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string client = std::string("client-") + c.reason;
    create(client, 1);
    ASSERT_TRUE(publisher_->remove(client, c.reason));
    const Json closed = wait_peer_event(client, "peerClosed");
    ASSERT_FALSE(closed.is_null());
    EXPECT_EQ(closed["data"]["detail"], Json({{"reason", c.reason}}));

    now_ += 500ms;
    auto early = try_create(client, 2);
    ASSERT_TRUE(early) << early.error();
    if (!c.cools_down) {
      EXPECT_EQ(*early, Json({{"accepted", true}}));
      continue;
    }
    ASSERT_EQ(*early,
              Json({{"ignored", true}, {"reason", "peerCooldown"}, {"retryAfterMs", 1500}}));
    now_ += 1499ms;
    EXPECT_EQ(*try_create(client, 2),
              Json({{"ignored", true}, {"reason", "peerCooldown"}, {"retryAfterMs", 1}}));
    // Two seconds after the removal the client is admitted again.
    now_ += 1ms;
    create(client, 2);
  }
}

// ---- remote ICE candidates ----

// Records what the publisher gives one webrtcbin through "add-ice-candidate".
class AddedCandidates {
 public:
  explicit AddedCandidates(GstElement* webrtcbin) : webrtcbin_(webrtcbin) {
    g_signal_parse_name("add-ice-candidate", G_OBJECT_TYPE(webrtcbin), &signal_, nullptr, FALSE);
    hook_ = g_signal_add_emission_hook(signal_, 0, record, this, nullptr);
  }
  ~AddedCandidates() { g_signal_remove_emission_hook(signal_, hook_); }
  AddedCandidates(const AddedCandidates&) = delete;
  AddedCandidates& operator=(const AddedCandidates&) = delete;

  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return added_;
  }

 private:
  static gboolean record(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto& self = *static_cast<AddedCandidates*>(data);
    if (g_value_get_object(&values[0]) == G_OBJECT(self.webrtcbin_)) {
      std::lock_guard lock(self.mutex_);
      self.added_.emplace_back(g_value_get_string(&values[2]));
    }
    return TRUE;
  }

  GstElement* webrtcbin_;
  guint signal_ = 0;
  gulong hook_ = 0;
  std::mutex mutex_;
  std::vector<std::string> added_;
};

std::string loopback_candidate(int port) {
  return "candidate:1 1 UDP 2122252543 127.0.0.1 " + std::to_string(port) + " typ host";
}

// A candidate that names another ICE ufrag than the applied answer's belongs to an older ICE
// generation: peer.ice accepts it, but webrtcbin never sees it, whether it came before the
// answer (queued) or after.
TEST_F(PeerBins, RemoteCandidatesOfAnotherUfragAreDropped) {
  create("viewer");
  auto rtc = by_name(peer_bin(1).get(), "rtc");
  ASSERT_TRUE(rtc);
  ASSERT_TRUE(test::gather_on_loopback_only(rtc.get()));
  AddedCandidates added(rtc.get());
  const Json offer = wait_peer_event("viewer", "offer");
  ASSERT_FALSE(offer.is_null());
  test::Answerer answerer;
  const std::string answer = answerer.answer(offer["data"]["detail"]["sdp"]);
  ASSERT_FALSE(answer.starts_with("error: ")) << answer;
  const std::string ufrag = test::first_ufrag(answer);
  ASSERT_FALSE(ufrag.empty());
  uint32_t answer_mlines = 0;
  for (size_t at = answer.find("m="); at != std::string::npos; at = answer.find("\nm=", at + 1)) {
    ++answer_mlines;
  }
  ASSERT_GE(answer_mlines, 1u);

  struct Case {
    const char* what;
    int port;
    uint32_t mline;
    std::optional<std::string> ufrag;
    bool given;
  };
  const Case before_answer[] = {
      {"queued, another ufrag", 40001, 0, "stale", false},
      {"queued, the answer's ufrag", 40002, 0, ufrag, true},
  };
  const Case after_answer[] = {
      {"no ufrag", 40003, 0, std::nullopt, true},
      {"the answer's ufrag", 40004, 0, ufrag, true},
      {"another ufrag", 40005, 0, "stale", false},
      {"an m-line the answer does not have", 40006, answer_mlines, "stale", true},
  };
  const Json identity = {{"clientId", "viewer"}, {"generation", 1}};
  std::vector<std::string> expected;
  auto send = [&](const Case& c) {
    Json ice = {{"candidate", loopback_candidate(c.port)}, {"sdpMLineIndex", c.mline}};
    if (c.ufrag) ice["usernameFragment"] = *c.ufrag;
    Json args = identity;
    args["ice"] = ice;
    auto accepted = command("peer.ice", args);
    ASSERT_TRUE(accepted) << c.what << ": " << accepted.error();
    EXPECT_EQ(*accepted, Json({{"accepted", true}})) << c.what;
    if (c.given) expected.push_back(loopback_candidate(c.port));
  };
  for (const Case& c : before_answer) send(c);
  EXPECT_EQ(added.taken(), std::vector<std::string>{}) << "nothing before the answer is applied";

  Json args = identity;
  args["sdp"] = answer;
  auto answered = command("peer.answer", args);
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_FALSE(wait_peer_event("viewer", "answerApplied").is_null());
  for (const Case& c : after_answer) send(c);
  EXPECT_EQ(added.taken(), expected);
}

// ---- a connected viewer ----

// A viewing webrtcbin in this process that gathers on 127.0.0.1 only, hands its candidates
// to the test, and keeps every data channel the publication peer opens.
class LoopbackViewer {
 public:
  LoopbackViewer() {
    pipeline_ = gst::Ref<GstElement>::adopt(gst_pipeline_new("viewer"));
    rtc_ = gst::Ref<GstElement>::adopt(gst_element_factory_make("webrtcbin", "view"));
    g_object_set(rtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_.get()), GST_ELEMENT(gst_object_ref(rtc_.get())));
    test::gather_on_loopback_only(rtc_.get());
    g_signal_connect(rtc_.get(), "on-ice-candidate", G_CALLBACK(on_candidate), this);
    g_signal_connect(rtc_.get(), "on-data-channel", G_CALLBACK(on_channel), this);
    g_signal_connect(rtc_.get(), "pad-added", G_CALLBACK(on_pad), pipeline_.get());
    auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f"));
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(rtc_.get(), "add-transceiver",
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(), &transceiver);
    if (transceiver != nullptr) gst_object_unref(transceiver);
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
  }
  ~LoopbackViewer() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }
  LoopbackViewer(const LoopbackViewer&) = delete;
  LoopbackViewer& operator=(const LoopbackViewer&) = delete;

  // Applies the offer and returns the answer's SDP text, or an error starting "error: ".
  std::string answer(const std::string& offer) { return test::answer_offer(rtc_.get(), offer); }

  void add_candidate(uint32_t mline, const std::string& candidate) {
    g_signal_emit_by_name(rtc_.get(), "add-ice-candidate", mline, candidate.c_str());
  }

  std::deque<std::pair<uint32_t, std::string>> take_candidates() {
    std::lock_guard lock(mutex_);
    return std::exchange(candidates_, {});
  }

  size_t channel_count() {
    std::lock_guard lock(mutex_);
    return channels_.size();
  }

  // The n-th data channel the peer opened (from 0), once it is open here.
  gst::Ref<GstWebRTCDataChannel> open_channel(size_t n) {
    std::lock_guard lock(mutex_);
    if (n >= channels_.size()) return {};
    GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channels_[n].get(), "ready-state", &ready, nullptr);
    return ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN ? channels_[n]
                                                       : gst::Ref<GstWebRTCDataChannel>();
  }

 private:
  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto& self = *static_cast<LoopbackViewer*>(data);
    std::lock_guard lock(self.mutex_);
    self.candidates_.emplace_back(mline, candidate);
  }
  static void on_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto& self = *static_cast<LoopbackViewer*>(data);
    std::lock_guard lock(self.mutex_);
    self.channels_.push_back(gst::Ref<GstWebRTCDataChannel>::borrow(channel));
  }
  static void on_pad(GstElement*, GstPad* pad, gpointer pipeline) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    auto sink_pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(sink, "sink"));
    gst_pad_link(pad, sink_pad.get());
  }

  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstElement> rtc_;
  std::mutex mutex_;
  std::deque<std::pair<uint32_t, std::string>> candidates_;
  std::vector<gst::Ref<GstWebRTCDataChannel>> channels_;
};

// One peer, "viewer", connected to a LoopbackViewer with its primary lane open at both ends.
class ConnectedPeer : public PeerBins {
 protected:
  static constexpr const char* kClient = "viewer";

  void SetUp() override {
    PeerBins::SetUp();
    if (HasFatalFailure()) return;
    viewer_ = std::make_unique<LoopbackViewer>();
    create(kClient);
    auto rtc = by_name(peer_bin(1).get(), "rtc");
    ASSERT_TRUE(rtc);
    ASSERT_TRUE(test::gather_on_loopback_only(rtc.get()));
    between_ticks_ = [this] {
      for (const auto& [mline, candidate] : viewer_->take_candidates()) {
        auto accepted =
            command("peer.ice", {{"clientId", kClient},
                                 {"generation", 1},
                                 {"ice", {{"candidate", candidate}, {"sdpMLineIndex", mline}}}});
        EXPECT_TRUE(accepted) << accepted.error();
      }
    };
    const Json offer = wait_peer_event(kClient, "offer");
    ASSERT_FALSE(offer.is_null());
    const std::string answer = viewer_->answer(offer["data"]["detail"]["sdp"]);
    ASSERT_FALSE(answer.starts_with("error: ")) << answer;
    auto answered =
        command("peer.answer", {{"clientId", kClient}, {"generation", 1}, {"sdp", answer}});
    ASSERT_TRUE(answered) << answered.error();
    ASSERT_TRUE(tick_until([this] { return static_cast<bool>(viewer_->open_channel(0)); }))
        << "the primary lane never opened at the viewer";
  }

  void TearDown() override {
    PeerBins::TearDown();
    viewer_.reset();
  }

  // Ticks, relaying ICE both ways and keeping the peer's other events, until `done` holds
  // or `within` of real time has passed.
  bool tick_until(const std::function<bool()>& done, std::chrono::milliseconds within = 20s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      wait_line(
          [this](const Json& m) {
            if (m.value("event", "") != "ice") {
              kept_.push_back(m);
            } else {
              viewer_->add_candidate(m["data"]["detail"]["sdpMLineIndex"],
                                     m["data"]["detail"]["candidate"]);
            }
            return false;
          },
          20ms);
      if (done()) return true;
    }
    return false;
  }

  // Takes the first kept event named `name` (ticking until one comes), with every event
  // kept before it; null when none comes.
  Json take_event(std::string_view name, std::vector<Json>* before = nullptr) {
    std::optional<Json> found;
    tick_until([&] {
      while (!kept_.empty() && !found) {
        Json next = std::move(kept_.front());
        kept_.pop_front();
        if (next.value("event", "") == name) {
          found = std::move(next);
        } else if (before != nullptr) {
          before->push_back(std::move(next));
        }
      }
      return found.has_value();
    });
    return found.value_or(nullptr);
  }

  // The primary lane as the last peerState reported it, once it reads `state`.
  Json primary_lane_once(std::string_view state) {
    Json lane;
    tick_until([&] {
      for (const Json& m : kept_) {
        if (m.value("event", "") == "peerState")
          lane = m["data"]["detail"]["lanes"]["kvsDataChannel"];
      }
      kept_.clear();
      return !lane.is_null() && lane["state"] == state;
    });
    return lane;
  }

  // Holds every message at the input of the peer's SCTP encoder, so that what peer.send
  // accepts stays in the lane's buffered amount.
  void hold_outgoing_data() {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(peer_bin(1).get()));
    GValue item = G_VALUE_INIT;
    size_t held = 0;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      if (gst::made_by(element, "sctpenc")) {
        for (GList* pad = element->sinkpads; pad != nullptr; pad = pad->next, ++held) {
          gst_pad_add_probe(
              GST_PAD(pad->data), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
              [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr,
              nullptr);
        }
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    ASSERT_GT(held, 0u) << "no SCTP encoder input in the peer";
  }

  // Sends `count` small objects (or texts that are not JSON) from the viewer's end of the
  // primary lane as fast as it takes them; returns how many it took (a lane the peer closed
  // takes no more).
  size_t flood(size_t count, bool objects = true) {
    auto channel = viewer_->open_channel(0);
    if (!channel) return 0;
    for (size_t i = 0; i < count; ++i) {
      const std::string text =
          objects ? R"({"n":)" + std::to_string(i) + "}" : "not json " + std::to_string(i);
      GError* raw = nullptr;
      const bool sent = gst_webrtc_data_channel_send_string_full(channel.get(), text.c_str(), &raw);
      if (raw != nullptr) g_error_free(raw);
      if (!sent) return i;
    }
    return count;
  }

  // peer.send on the primary lane of a message of exactly `bytes` bytes (at least 8).
  publish::Result<Json> send(size_t bytes) {
    return command("peer.send", {{"clientId", kClient},
                                 {"generation", 1},
                                 {"label", "kvsDataChannel"},
                                 {"payload", {{"p", std::string(bytes - 8, 'x')}}}});
  }

  std::unique_ptr<LoopbackViewer> viewer_;
  std::deque<Json> kept_;
};

// A message is sent only while it fits, with what the lane holds unsent, within 512 KiB.
TEST_F(ConnectedPeer, SendKeepsAtMost512KiBUnsent) {
  hold_outgoing_data();
  if (HasFatalFailure()) return;
  // 16 × 32768 = 524288 bytes, each message within what the viewer's SCTP end takes at once.
  for (int i = 0; i < 16; ++i) {
    auto sent = send(32768);
    ASSERT_TRUE(sent) << i << ": " << sent.error();
    EXPECT_EQ(*sent, Json({{"sent", true}})) << i;
  }
  // The one message on its way into the encoder may already have left the count; a message
  // of the remaining room fills the bound exactly.
  now_ += publish::kStatsInterval;
  const Json lane = primary_lane_once("open");
  ASSERT_TRUE(lane["bufferedAmount"].is_number_unsigned()) << lane;
  const uint64_t buffered = lane["bufferedAmount"].get<uint64_t>();
  const uint64_t room = 524288 - std::min<uint64_t>(buffered, 524288);
  ASSERT_TRUE(room == 0 || (room >= 8 && room <= 32768)) << lane;
  if (room > 0) {
    auto sent = send(room);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, Json({{"sent", true}}));
  }
  auto over = command("peer.send", {{"clientId", kClient},
                                    {"generation", 1},
                                    {"label", "kvsDataChannel"},
                                    {"payload", Json::object()}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "data channel send buffer limit reached");
}

// Each time the viewer closes the primary lane, the tick opens it again once it is a second
// old, 30 times; closed a 31st time, the peer is removed with "primaryChannelFailed".
TEST_F(ConnectedPeer, PrimaryLaneReopensThirtyTimesThenClosesThePeer) {
  constexpr uint32_t kReopens = 30;
  for (uint32_t reopens = 0; reopens < kReopens; ++reopens) {
    SCOPED_TRACE(reopens);
    auto channel = viewer_->open_channel(reopens);
    ASSERT_TRUE(channel);
    gst_webrtc_data_channel_close(channel.get());
    const Json lane = primary_lane_once("closed");
    ASSERT_FALSE(lane.is_null()) << "the publisher never saw the lane close";
    EXPECT_EQ(lane["retries"], reopens);
    if (reopens == 0) {
      // Not within a second of the lane's creation.
      now_ += 999ms;
      EXPECT_FALSE(tick_until([&] { return viewer_->channel_count() > 1; }, 300ms));
      now_ += 1ms;
    } else {
      now_ += 1s;
    }
    ASSERT_TRUE(tick_until([&] { return static_cast<bool>(viewer_->open_channel(reopens + 1)); }))
        << "the lane was not opened again";
  }
  EXPECT_EQ(publisher_->peer_count(), 1u);

  auto last = viewer_->open_channel(kReopens);
  ASSERT_TRUE(last);
  gst_webrtc_data_channel_close(last.get());
  std::vector<Json> before;
  const Json closed = take_event("peerClosed", &before);
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(closed["data"]["detail"], Json({{"reason", "primaryChannelFailed"}}));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back().value("event", ""), "peerState");
  EXPECT_EQ(before.back()["data"]["detail"]["lanes"]["kvsDataChannel"]["retries"], kReopens);
  EXPECT_EQ(publisher_->peer_count(), 0u);
}

// What the viewer sends is paid from its data budget. A burst past it is dropped and counted
// in peerState "dataDropped" (every message delivered or counted, no tick failing) and the
// peer stays; sending past the rate for 3 s on the publisher's clock, here messages that are
// rejected, closes the peer with "dataChannelFlood", after a last peerState.
TEST_F(ConnectedPeer, DataBeyondTheBudgetIsCountedAndAFloodClosesThePeer) {
  size_t delivered = 0;
  Json state;   // the last peerState's detail
  Json closed;  // the peerClosed event
  std::vector<Json> before_close;
  auto drain = [&] {
    while (!kept_.empty()) {
      Json m = std::move(kept_.front());
      kept_.pop_front();
      const std::string name = m.value("event", "");
      if (name == "dataMessage") ++delivered;
      if (name == "peerState") state = m["data"]["detail"];
      if (name == "peerClosed") closed = m;
      if (closed.is_null()) before_close.push_back(std::move(m));
    }
  };
  // Ticks with the publisher's clock a stats interval on at a time until the peer's figures
  // account for `sent` messages (delivered or dropped).
  auto accounted = [&](size_t sent) {
    for (int i = 0; i < 10; ++i) {
      now_ += publish::kStatsInterval;
      tick_until(
          [&] {
            drain();
            return !state.is_null();
          },
          2s);
      if (!state.is_null() && delivered + state["dataDropped"].get<size_t>() == sent) return true;
      state = nullptr;
    }
    return false;
  };

  // As many as may wait in the queue at once: all delivered, while no tick runs.
  const size_t places = publish::Events::kDataPerPeer;
  ASSERT_EQ(flood(places), places);
  ASSERT_TRUE(accounted(places)) << "delivered " << delivered << ", last peerState " << state;
  EXPECT_EQ(state["dataDropped"], 0u);
  EXPECT_EQ(delivered, places);

  ASSERT_EQ(flood(600), 600u);
  ASSERT_TRUE(accounted(places + 600)) << "delivered " << delivered << ", last peerState " << state;
  EXPECT_GT(state["dataDropped"].get<size_t>(), 0u);
  EXPECT_GE(delivered, 2 * places);
  // A single burst, then quiet: the peer stays.
  for (int i = 0; i < 5; ++i) {
    now_ += 1s;
    tick_until(
        [&] {
          drain();
          return false;
        },
        100ms);
  }
  ASSERT_TRUE(closed.is_null()) << closed;
  EXPECT_EQ(publisher_->peer_count(), 1u);

  // Four times the rate, 100 ms of the publisher's clock a round.
  const auto flood_start = now_;
  const size_t dropped_before = state["dataDropped"].get<size_t>();
  for (int round = 0; round < 100 && closed.is_null(); ++round) {
    now_ += 100ms;
    flood(100, false);
    tick_until(
        [&] {
          drain();
          return !closed.is_null();
        },
        20ms);
  }
  ASSERT_FALSE(closed.is_null()) << "the flood never closed the peer";
  EXPECT_EQ(closed["data"]["detail"], Json({{"reason", "dataChannelFlood"}}));
  EXPECT_GE(now_ - flood_start, publish::FloodWatch::kLimit);
  ASSERT_FALSE(before_close.empty());
  EXPECT_EQ(before_close.back().value("event", ""), "peerState");
  EXPECT_GT(before_close.back()["data"]["detail"]["dataDropped"].get<size_t>(), dropped_before);
  EXPECT_EQ(publisher_->peer_count(), 0u);
}

}  // namespace
