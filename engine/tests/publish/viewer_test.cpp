// End to end: a real GStreamer webrtcbin in this test watches the engine. The test acts as
// the parent: it creates a peer, relays offer, answer and ICE both ways between the engine's
// events and the viewing webrtcbin, exchanges data-channel messages both ways, and closes
// the peer. Engine and viewer run inside a network namespace of their own (the test program
// runs itself again inside it), so that ICE uses the namespace's veth addresses and no
// traffic leaves it.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "engine_process.hpp"
#include "gst/ref.hpp"
#include "publication_fixture.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kInside = "ZELTRANE_VIEWER_NETNS";

int shell(const std::string& command) {
  return std::system(command.c_str());
}

// What the viewer's callbacks hand to the test thread.
struct ViewerState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<uint32_t, std::string>> candidates;
  std::optional<std::string> answer;
  gst::Ref<GstWebRTCDataChannel> channel;
  std::vector<std::string> messages;
  uint64_t frames = 0;
  uint64_t frames_of_size = 0;  // decoded since the size last changed
  int width = 0;
  int height = 0;
};

GstFlowReturn on_frame(GstAppSink* sink, gpointer data) {
  auto& state = *static_cast<ViewerState*>(data);
  auto sample = gst::MiniRef<GstSample>::adopt(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_EOS;
  const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample.get()), 0);
  std::lock_guard lock(state.mutex);
  int width = 0;
  int height = 0;
  gst_structure_get_int(s, "width", &width);
  gst_structure_get_int(s, "height", &height);
  if (width != state.width || height != state.height) state.frames_of_size = 0;
  state.width = width;
  state.height = height;
  ++state.frames_of_size;
  ++state.frames;
  state.changed.notify_all();
  return GST_FLOW_OK;
}

class Viewer {
 public:
  Viewer() {
    pipeline_ = gst::Ref<GstElement>::adopt(gst_pipeline_new("viewer"));
    rtc_ = gst::Ref<GstElement>::adopt(gst_element_factory_make("webrtcbin", "rtc"));
    g_object_set(rtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_.get()), GST_ELEMENT(gst_object_ref(rtc_.get())));
    g_signal_connect(rtc_.get(), "on-ice-candidate", G_CALLBACK(on_candidate), &state_);
    g_signal_connect(rtc_.get(), "pad-added", G_CALLBACK(on_pad), this);
    g_signal_connect(rtc_.get(), "on-data-channel", G_CALLBACK(on_channel), &state_);
    // Like a browser, the viewer answers with the H.264 profile and level it decodes.
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(rtc_.get(), "add-transceiver",
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver != nullptr) gst_object_unref(transceiver);
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
  }
  ~Viewer() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

  // Applies the engine's offer and starts the answer; the answer text arrives in state().
  void offer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    auto* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
    GstPromise* set = gst_promise_new();
    g_signal_emit_by_name(rtc_.get(), "set-remote-description", description, set);
    gst_promise_wait(set);
    gst_promise_unref(set);
    gst_webrtc_session_description_free(description);
    GstPromise* answer = gst_promise_new_with_change_func(on_answer, this, nullptr);
    g_signal_emit_by_name(rtc_.get(), "create-answer", nullptr, answer);
  }
  void candidate(uint32_t mline, const std::string& text) {
    g_signal_emit_by_name(rtc_.get(), "add-ice-candidate", mline, text.c_str());
  }
  ViewerState& state() { return state_; }

 private:
  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto& state = *static_cast<ViewerState*>(data);
    std::lock_guard lock(state.mutex);
    state.candidates.emplace_back(mline, candidate);
    state.changed.notify_all();
  }
  static void on_answer(GstPromise* promise, gpointer data) {
    auto& viewer = *static_cast<Viewer*>(data);
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &answer, nullptr);
    gst_promise_unref(promise);
    g_signal_emit_by_name(viewer.rtc_.get(), "set-local-description", answer, nullptr);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    {
      std::lock_guard lock(viewer.state_.mutex);
      viewer.state_.answer = text;
      viewer.state_.changed.notify_all();
    }
    g_free(text);
    gst_webrtc_session_description_free(answer);
  }
  static void on_pad(GstElement*, GstPad* pad, gpointer data) {
    auto& viewer = *static_cast<Viewer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* decode = gst_parse_bin_from_description(
        "rtph264depay ! h264parse ! openh264dec ! videoconvert ! video/x-raw,format=I420 ! "
        "appsink name=frames sync=false",
        TRUE, nullptr);
    gst_bin_add(GST_BIN(viewer.pipeline_.get()), decode);
    auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(decode), "frames"));
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_frame;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, &viewer.state_, nullptr);
    gst_element_sync_state_with_parent(decode);
    auto sink_pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(decode, "sink"));
    gst_pad_link(pad, sink_pad.get());
  }
  static void on_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto& state = *static_cast<ViewerState*>(data);
    g_signal_connect(channel, "on-message-string", G_CALLBACK(on_message), &state);
    std::lock_guard lock(state.mutex);
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    if (std::string_view(label) == "kvsDataChannel") {
      state.channel = gst::Ref<GstWebRTCDataChannel>::borrow(channel);
    }
    g_free(label);
    state.changed.notify_all();
  }
  static void on_message(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto& state = *static_cast<ViewerState*>(data);
    std::lock_guard lock(state.mutex);
    state.messages.emplace_back(text);
    state.changed.notify_all();
  }

  ViewerState state_;
  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstElement> rtc_;
};

// Relays between engine and viewer until `done` holds or 30 s have passed.
template <typename Done>
bool relay(EngineProcess& engine, Viewer& viewer, const std::string& client, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ice = engine.event("ice", client, 50ms)) {
      viewer.candidate((*ice)["data"]["detail"]["sdpMLineIndex"],
                       (*ice)["data"]["detail"]["candidate"]);
    }
    std::deque<std::pair<uint32_t, std::string>> candidates;
    {
      std::lock_guard lock(viewer.state().mutex);
      candidates.swap(viewer.state().candidates);
    }
    for (const auto& [mline, text] : candidates) {
      auto accepted =
          engine.call("peer.ice", {{"clientId", client},
                                   {"generation", 1},
                                   {"ice", {{"candidate", text}, {"sdpMLineIndex", mline}}}});
      if (accepted["success"] != true) return false;
    }
    if (done()) return true;
  }
  return false;
}

enum class Run { Inner, Outer, NoNamespace };

// Outside the namespace: makes one, runs the test `name` of this program again inside it and
// always cleans up. Inner when the caller is that inner run and should do the test's work.
Run run_inside_namespace(const std::string& name) {
  if (std::getenv(kInside) != nullptr) return Run::Inner;
  const std::string netns = "zeltrane-viewer-" + std::to_string(getpid());
  if (shell("ip netns add " + netns + " 2>/dev/null") != 0) {
    // A run that must publish (the test command) fails here rather than skip unseen.
    const char* required = std::getenv("ZELTRANE_REQUIRE_PUBLICATION");
    if (required != nullptr && std::string_view(required) == "1") {
      ADD_FAILURE() << "ZELTRANE_REQUIRE_PUBLICATION=1, but no network namespace could be made "
                       "(needs root)";
    }
    return Run::NoNamespace;
  }
  const std::string in = "ip -n " + netns + " ";
  const int setup =
      shell(in + "link set lo up && " + in + "link add v0 type veth peer name v1 && " + in +
            "addr add 10.99.0.1/24 dev v0 && " + in + "addr add 10.99.0.2/24 dev v1 && " + in +
            "link set v0 up && " + in + "link set v1 up && " + in +
            "route add default via 10.99.0.2 dev v0");
  int status = -1;
  if (setup == 0) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    status = shell(std::string(kInside) + "=1 ip netns exec " + netns + " " + self.string() +
                   " --gtest_filter=ViewerEndToEnd." + name);
  }
  shell("ip netns delete " + netns);
  EXPECT_EQ(setup, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return Run::Outer;
}

// Creates the peer `client` and relays offer and answer with `viewer`.
// `level`, two hexadecimal digits, replaces the H.264 level of the answer the engine gets.
void negotiate(EngineProcess& engine, Viewer& viewer, const std::string& client,
               std::optional<std::string> level = std::nullopt) {
  auto created = engine.call("peer.create", {{"clientId", client},
                                             {"generation", 1},
                                             {"turnServers", json::array()},
                                             {"relayOnly", false},
                                             {"orderedInput", true}});
  ASSERT_EQ(created["result"], json({{"accepted", true}})) << created << engine.err();
  auto offer = engine.event("offer", client);
  ASSERT_TRUE(offer) << engine.err();

  viewer.offer((*offer)["data"]["detail"]["sdp"]);
  {
    std::unique_lock lock(viewer.state().mutex);
    ASSERT_TRUE(viewer.state().changed.wait_for(lock, 10s,
                                                [&] { return viewer.state().answer.has_value(); }));
  }
  std::string answer = *viewer.state().answer;
  if (level) {
    // Like a browser page that caps its decoder: the answer's level is rewritten.
    constexpr std::string_view kKey = "profile-level-id=";
    for (auto at = answer.find(kKey); at != std::string::npos; at = answer.find(kKey, at + 1)) {
      answer.replace(at + kKey.size() + 4, 2, *level);
    }
  }
  auto answered =
      engine.call("peer.answer", {{"clientId", client}, {"generation", 1}, {"sdp", answer}});
  ASSERT_EQ(answered["result"], json({{"accepted", true}})) << answered << engine.err();
  ASSERT_TRUE(engine.event("answerApplied", client)) << engine.err();
}

// Waits, relaying ICE, until the viewer has decoded `count` frames of `width` x `height`.
bool decodes(EngineProcess& engine, Viewer& viewer, const std::string& client, int width,
             int height, uint64_t count = 15) {
  return relay(engine, viewer, client, [&] {
    std::lock_guard lock(viewer.state().mutex);
    return viewer.state().width == width && viewer.state().height == height &&
           viewer.state().frames_of_size >= count;
  });
}

// Creates the peer `client`, relays offer, answer and ICE with `viewer` until it has decoded
// 15 frames of the composed size.
void watch(EngineProcess& engine, Viewer& viewer, const std::string& client) {
  negotiate(engine, viewer, client);
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(relay(engine, viewer, client, [&] {
    std::lock_guard lock(viewer.state().mutex);
    return viewer.state().frames >= 15;
  })) << engine.err();
  std::lock_guard lock(viewer.state().mutex);
  EXPECT_EQ(viewer.state().width, 320);
  EXPECT_EQ(viewer.state().height, 240);
}

TEST(ViewerEndToEnd, WebrtcbinWatchesTheComposedStream) {
  switch (run_inside_namespace("WebrtcbinWatchesTheComposedStream")) {
    case Run::NoNamespace:
      GTEST_SKIP() << "needs root to create a network namespace";
    case Run::Outer:
      return;
    case Run::Inner:
      break;
  }

  gst_init(nullptr, nullptr);
  support::TempDir folder;
  const auto scene = publication_scene(120);
  ASSERT_FALSE(scene.empty());
  EngineProcess engine(ZELTRANE_BINARY, {"--publish-probe", scene.string()},
                       folder.path() / "err.txt");
  ASSERT_TRUE(engine.event("mediaReady")) << engine.err();
  const std::string client = "viewer-1";
  Viewer viewer;
  // Frames of the composed size arrive and decode.
  watch(engine, viewer, client);
  if (HasFatalFailure()) return;

  // peerState reports the connected peer and the size it sends.
  std::optional<json> connected;
  for (int i = 0; i < 10 && !connected; ++i) {
    auto state = engine.event("peerState", client, 5s);
    ASSERT_TRUE(state) << engine.err();
    if ((*state)["data"]["detail"]["connectionState"] == "connected") connected = state;
  }
  ASSERT_TRUE(connected);
  const json& detail = (*connected)["data"]["detail"];
  EXPECT_EQ(detail["width"], 320);
  EXPECT_EQ(detail["height"], 240);
  EXPECT_EQ(detail["encoderImplementation"], "openh264enc");
  EXPECT_TRUE(detail["pacing"].is_object());
  EXPECT_GE(detail["keyframeRequestAttempts"], 1);

  // Data both ways on the primary lane.
  ASSERT_TRUE(relay(engine, viewer, client, [&] {
    std::lock_guard lock(viewer.state().mutex);
    return static_cast<bool>(viewer.state().channel);
  }));
  GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  for (int i = 0; i < 100 && ready != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN; ++i) {
    g_object_get(viewer.state().channel.get(), "ready-state", &ready, nullptr);
    std::this_thread::sleep_for(50ms);
  }
  g_signal_emit_by_name(viewer.state().channel.get(), "send-string", R"({"from":"viewer"})");
  auto message = engine.event("dataMessage", client);
  ASSERT_TRUE(message) << engine.err();
  EXPECT_EQ((*message)["data"]["detail"],
            json({{"label", "kvsDataChannel"}, {"payload", {{"from", "viewer"}}}}));
  g_signal_emit_by_name(viewer.state().channel.get(), "send-string", "[1,2]");
  EXPECT_TRUE(engine.event("dataRejected", client)) << engine.err();
  json sent;
  for (int i = 0; i < 50; ++i) {
    sent = engine.call("peer.send", {{"clientId", client},
                                     {"generation", 1},
                                     {"label", "kvsDataChannel"},
                                     {"payload", {{"from", "engine"}}}});
    if (sent["result"] == json({{"sent", true}})) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(sent["result"], json({{"sent", true}})) << sent;
  {
    std::unique_lock lock(viewer.state().mutex);
    EXPECT_TRUE(viewer.state().changed.wait_for(lock, 10s,
                                                [&] { return !viewer.state().messages.empty(); }));
    if (!viewer.state().messages.empty()) {
      EXPECT_EQ(viewer.state().messages.front(), R"({"from":"engine"})");
    }
  }

  // Statistics arrive every two seconds.
  auto stats = engine.event("peerStats", client, 10s);
  ASSERT_TRUE(stats) << engine.err();
  const json& measured = (*stats)["data"]["detail"];
  EXPECT_GT(measured.value("bytesSent", 0), 0) << measured;
  EXPECT_GT(measured.value("packetsSent", 0), 0) << measured;
  EXPECT_EQ(measured.value("localCandidateType", ""), "host") << measured;
  EXPECT_EQ(measured.value("localCandidateLoopback", true), false) << measured;

  auto closed = engine.call("peer.close", {{"clientId", client}, {"generation", 1}});
  EXPECT_EQ(closed["result"], json({{"closed", true}}));
  auto gone = engine.event("peerClosed", client);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["data"]["detail"], json({{"reason", "requested"}}));

  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
}

// A viewer whose pipeline stops without closing (as when its process dies) leaves webrtcbin's
// transport "connected"; the engine notices 10 s of silence and removes it as
// "transportClosed", which sets no cool-down.
TEST(ViewerEndToEnd, VanishedViewerIsRemoved) {
  switch (run_inside_namespace("VanishedViewerIsRemoved")) {
    case Run::NoNamespace:
      GTEST_SKIP() << "needs root to create a network namespace";
    case Run::Outer:
      return;
    case Run::Inner:
      break;
  }

  gst_init(nullptr, nullptr);
  support::TempDir folder;
  const auto scene = publication_scene(120);
  ASSERT_FALSE(scene.empty());
  EngineProcess engine(ZELTRANE_BINARY, {"--publish-probe", scene.string()},
                       folder.path() / "err.txt");
  ASSERT_TRUE(engine.event("mediaReady")) << engine.err();
  const std::string client = "viewer-1";
  auto viewer = std::make_unique<Viewer>();
  watch(engine, *viewer, client);
  if (HasFatalFailure()) return;

  const auto vanished_at = std::chrono::steady_clock::now();
  viewer.reset();
  auto gone = engine.event("peerClosed", client, 60s);
  ASSERT_TRUE(gone) << engine.err();
  const auto delay = std::chrono::steady_clock::now() - vanished_at;
  EXPECT_EQ((*gone)["data"]["detail"], json({{"reason", "transportClosed"}}));
  // 10 s without a packet; the upper bound is generous for a loaded machine.
  EXPECT_TRUE(delay >= 9s && delay <= 30s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms";

  // The engine keeps running and stops cleanly at the end of its input.
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
}

// A publishing run with three remote tiers: high at the composed size, mid and low smaller.
std::filesystem::path tiered_scene(const std::filesystem::path& folder, uint32_t high_kbps) {
  const auto scene = publication_scene(120);
  if (scene.empty()) return {};
  auto document = json::parse(std::ifstream(scene));
  document["remote_output"] = {{"width", 320}, {"height", 240}, {"bitrate_kbps", high_kbps}};
  document["remote_mid_output"] = {{"width", 240}, {"height", 180}, {"bitrate_kbps", 300}};
  document["remote_low_output"] = {{"width", 160}, {"height", 120}, {"bitrate_kbps", 150}};
  document["h264_level"] = "4";
  const auto path = folder / "tiered.json";
  std::ofstream(path) << document.dump();
  return path;
}

// The kept events of `client`, for failure messages.
std::string kept_events(const EngineProcess& engine, const std::string& client) {
  std::string text;
  for (const auto& event : engine.events()) {
    if (event["data"].value("clientId", "") == client) text += event.dump() + "\n";
  }
  return text;
}

json tier_request(const std::string& client, const std::string& tier) {
  return {{"clientId", client}, {"generation", 1}, {"tier", tier}};
}

// The peerState of `client` once `pass` holds for it, or nothing within 10 reports.
template <typename Pass>
std::optional<json> state_where(EngineProcess& engine, const std::string& client, Pass pass) {
  for (int i = 0; i < 10; ++i) {
    auto state = engine.event("peerState", client, 5s);
    if (!state) return std::nullopt;
    if (pass((*state)["data"]["detail"])) return (*state)["data"]["detail"];
  }
  return std::nullopt;
}

// peer.tier moves a viewer between tiers; each switch happens at a keyframe of the new tier,
// and the viewer goes on decoding at the new tier's size. An unused tier is stopped.
TEST(ViewerEndToEnd, PeerTierSwitchesKeepTheViewerDecoding) {
  switch (run_inside_namespace("PeerTierSwitchesKeepTheViewerDecoding")) {
    case Run::NoNamespace:
      GTEST_SKIP() << "needs root to create a network namespace";
    case Run::Outer:
      return;
    case Run::Inner:
      break;
  }
  gst_init(nullptr, nullptr);
  support::TempDir folder;
  const auto scene = tiered_scene(folder.path(), 600);
  ASSERT_FALSE(scene.empty());
  EngineProcess engine(ZELTRANE_BINARY, {"--publish-probe", scene.string()},
                       folder.path() / "err.txt");
  ASSERT_TRUE(engine.event("mediaReady")) << engine.err();
  const std::string client = "viewer-1";
  Viewer viewer;
  watch(engine, viewer, client);
  if (HasFatalFailure()) return;

  struct Step {
    const char* tier;
    int width;
    int height;
  };
  for (const Step& step : {Step{"low", 160, 120}, Step{"mid", 240, 180}, Step{"high", 320, 240}}) {
    SCOPED_TRACE(step.tier);
    auto requested = engine.call("peer.tier", tier_request(client, step.tier));
    ASSERT_EQ(requested["result"], json({{"accepted", true}})) << requested << engine.err();
    auto changed = engine.event("tierChanged", client);
    ASSERT_TRUE(changed) << engine.err();
    EXPECT_EQ((*changed)["data"]["detail"], json({{"tier", step.tier}}));
    EXPECT_TRUE(decodes(engine, viewer, client, step.width, step.height)) << engine.err();
    auto state = state_where(engine, client, [&](const json& detail) {
      return detail["tier"] == step.tier && detail["width"] == step.width;
    });
    ASSERT_TRUE(state) << engine.err();
    EXPECT_EQ((*state)["preparingTier"], nullptr);
    EXPECT_EQ((*state)["upgradeTrial"], nullptr);
  }

  // The current tier again: nothing to switch, accepted.
  auto same = engine.call("peer.tier", tier_request(client, "high"));
  EXPECT_EQ(same["result"], json({{"accepted", true}})) << same;

  // Only the tier in use keeps running, and the next lower one kept warm for a move down;
  // low stops.
  json tiers;
  for (int i = 0; i < 50; ++i) {
    auto census = engine.call("peer.encodingStatus", {{"clientId", client}, {"generation", 1}});
    tiers = census["result"]["activeRemoteTiers"];
    if (tiers.size() == 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(tiers.size(), 2u) << tiers;
  EXPECT_EQ(tiers[0]["tier"], "high");
  EXPECT_EQ(tiers[0]["name"], "encoder");
  EXPECT_EQ(tiers[1]["tier"], "mid");

  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
}

// The answer's H.264 level decides the tier: above the high tier's level the viewer stays,
// below it the viewer falls back to a tier the level allows, and with no tier low enough it
// is removed.
TEST(ViewerEndToEnd, AnswerLevelPicksTheTier) {
  switch (run_inside_namespace("AnswerLevelPicksTheTier")) {
    case Run::NoNamespace:
      GTEST_SKIP() << "needs root to create a network namespace";
    case Run::Outer:
      return;
    case Run::Inner:
      break;
  }
  gst_init(nullptr, nullptr);
  support::TempDir folder;
  // openh264 raises the level with the bit rate: the high tier at 15 Mbit/s is level 3.1, the
  // small tiers at a few hundred kbit/s stay at 1.x.
  const auto scene = tiered_scene(folder.path(), 15000);
  ASSERT_FALSE(scene.empty());
  EngineProcess engine(ZELTRANE_BINARY, {"--publish-probe", scene.string()},
                       folder.path() / "err.txt");
  ASSERT_TRUE(engine.event("mediaReady")) << engine.err();

  struct Case {
    std::string client;
    const char* answer_level;
    std::optional<std::string> tier;    // the tier the viewer ends on
    std::optional<std::string> closed;  // or the reason it is removed
    int width;
    int height;
  };
  const Case cases[] = {
      {"level-31", "1f", std::nullopt, std::nullopt, 320, 240},
      {"level-30", "1e", "mid", std::nullopt, 240, 180},
      // Below level 1.0: no tier is low enough.
      {"level-below-1", "09", std::nullopt, "negotiatedCodecUnavailable", 0, 0},
  };
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    viewers.push_back(std::make_unique<Viewer>());
    Viewer& viewer = *viewers.back();
    negotiate(engine, viewer, c.client, c.answer_level);
    if (HasFatalFailure()) return;
    if (c.closed) {
      auto closed = engine.event("peerClosed", c.client, 30s);
      ASSERT_TRUE(closed) << engine.err();
      EXPECT_EQ((*closed)["data"]["detail"], json({{"reason", *c.closed}}))
          << kept_events(engine, c.client) << *viewer.state().answer;
      continue;
    }
    if (c.tier) {
      auto changed = engine.event("tierChanged", c.client);
      ASSERT_TRUE(changed) << kept_events(engine, c.client) << engine.err();
      EXPECT_EQ((*changed)["data"]["detail"], json({{"tier", *c.tier}}));
    }
    EXPECT_TRUE(decodes(engine, viewer, c.client, c.width, c.height)) << engine.err();
    auto state = state_where(engine, c.client,
                             [&](const json& detail) { return detail["width"] == c.width; });
    ASSERT_TRUE(state) << engine.err();
    // What the peer is sent never exceeds what its answer accepts.
    EXPECT_LE((*state)["encodedLevel"], (*state)["negotiatedLevel"]) << *state;
    if (viewers.size() == 1) {
      // The first viewer moves to mid and stays there, so that mid is running already when
      // the next viewer falls back to it: a tier that starts from cold on a loaded machine
      // can miss the 2 s a switch may take.
      auto moved = engine.call("peer.tier", tier_request(c.client, "mid"));
      ASSERT_EQ(moved["result"], json({{"accepted", true}})) << moved;
      ASSERT_TRUE(engine.event("tierChanged", c.client)) << engine.err();
    }
  }

  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
}

}  // namespace
