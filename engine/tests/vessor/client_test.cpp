// The Vessor client against the test server over a real socket: every way a server can
// misbehave ends the session with its own message, the session's end on drop, and a real
// WebRTC negotiation with a webrtcbin camera through the server into an input graph.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <gst/sdp/sdp.h>

#include "gst/ref.hpp"
#include "input/graph.hpp"
#include "server_process.hpp"
#include "support.hpp"
#include "vessor/client.hpp"
#include "webrtc.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using vessor::Ipv4;
using vessor::Vessor;

constexpr Ipv4 kLoopback{{127, 0, 0, 1}};
constexpr const char* kStream = "camera-main";

// A webrtcbin in a playing pipeline, enough to receive an offer.
struct Peer {
  // gst_bin_add below takes the element's floating reference, so the pipeline owns webrtc and Peer
  // only borrows the pointer.
  gst::Ref<GstElement> pipeline = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
  GstElement* webrtc = nullptr;
  Peer() {
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline.get()), webrtc);
    // PLAYING puts webrtcbin in a state where it can take an offer.
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  }
  ~Peer() { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }
};

// Ticks until the client fails or the limit passes; the failure's message, or empty.
std::string tick_until_error(Vessor& client, std::chrono::milliseconds limit = 10s) {
  // Returns empty when the limit passes without a failed tick. A test expecting "" therefore
  // asserts that the client stayed healthy for the whole limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ticked = client.tick();
    if (!ticked) return ticked.error();
    std::this_thread::sleep_for(1ms);
  }
  return {};
}

bool tick_until(Vessor& client, const std::function<bool()>& done,
                std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // done is checked before each tick. A failed tick is recorded as a test failure and ends the
  // wait at once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    auto ticked = client.tick();
    if (!ticked) {
      ADD_FAILURE() << "tick failed: " << ticked.error();
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Puts the negotiation kind and its payload one level down, under "content".
json negotiation(std::string_view kind, json content) {
  return {{"type", "negotiation"}, {"content", {{"type", kind}, {"content", std::move(content)}}}};
}
json ice(json index,
         std::string candidate = "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host",
         std::string producer = kStream, std::string session = "session-1") {
  json entry = {{"candidate", candidate}};
  // A null index leaves sdpMLineIndex out entirely, which the cases use to send a candidate with
  // no media index.
  if (!index.is_null()) entry["sdpMLineIndex"] = index;
  return negotiation("iceNegotiation",
                     {{"producer_id", producer}, {"session_id", session}, {"ice", entry}});
}
// The type parameter lets a case put an "answer" SDP where the client expects an offer.
json offer(std::string sdp, std::string type = "offer") {
  return negotiation("mediaNegotiation", {{"producer_id", kStream},
                                          {"session_id", "session-1"},
                                          {"sdp", {{"type", type}, {"sdp", sdp}}}});
}
// Builds a server reply to one of the client's questions, such as peerId or startSession.
json answer(std::string_view kind, json content) {
  return {{"type", "answer"}, {"content", {{"type", kind}, {"content", std::move(content)}}}};
}

// An offer webrtcbin accepts: one send-only H.264 video media.
std::string video_offer(bool with_mid = true) {
  std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
      "EE:FF\r\na=setup:actpass\r\n";
  // Without the MID line the offer drives the "media without mid" case.
  if (with_mid) sdp += "a=mid:video0\r\n";
  sdp += "a=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n";
  return sdp;
}

std::unique_ptr<Vessor> connect(Peer& peer, const support::VessorServer& server,
                                std::vector<Ipv4> local = {}) {
  // The local address list defaults to empty, which leaves loopback, the server's address, as the
  // only permitted candidate address.
  auto client = Vessor::connect(peer.webrtc, kLoopback, server.port(), kStream, std::move(local));
  if (!client) ADD_FAILURE() << "connect failed: " << client.error();
  // Returns null after recording the failure, so each caller follows with ASSERT_TRUE.
  return client ? std::move(*client) : nullptr;
}

class VessorClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

struct Misbehaviour {
  const char* name;
  bool manual;               // the server does not answer the identity questions
  std::vector<json> script;  // commands to the server once the session has its identities
  std::string message;       // how the client's session ends
};

// Wraps each message as a {"send": message} server command. Elsewhere, "text" sends raw text and
// "close" closes the socket.
std::vector<json> sends(std::vector<json> messages) {
  std::vector<json> out;
  for (auto& message : messages) out.push_back({{"send", std::move(message)}});
  return out;
}

std::vector<json> flood(size_t count) {
  std::vector<json> out;
  // Every entry is the same index-0 loopback candidate.
  for (size_t i = 0; i < count; ++i) out.push_back(ice(0));
  return sends(out);
}

TEST_F(VessorClient, EveryMisbehaviourEndsTheSessionWithItsMessage) {
  const json error_message = {{"type", "error"}, {"content", {{"type", "startSession"}}}};
  // In the manual cases the script itself answers the identity questions. For example, session id
  // 7 is not a string, and 4294967296 is 2^32, one past the 32-bit range, which fails the
  // conversion inside the JSON library.
  const std::vector<Misbehaviour> cases = {
      {"server closes", false, {{{"close", true}}}, "Vessor closed the probe signaling socket"},
      {"second peer identity", false, sends({answer("peerId", {{"id", "again"}})}),
       "duplicate Vessor peer identity"},
      {"peer identity without id", true, sends({answer("peerId", json::object())}),
       "missing Vessor peer identity"},
      {"empty peer identity", true, sends({answer("peerId", {{"id", ""}})}),
       "missing Vessor peer identity"},
      {"numeric session identity", true,
       sends({answer("peerId", {{"id", "p"}}), answer("startSession", {{"session_id", 7}})}),
       "missing Vessor session identity"},
      {"session identity changes", false,
       sends({answer("startSession", {{"session_id", "session-2"}})}),
       "Vessor session identity changed"},
      {"error message", false, sends({error_message}), "Vessor rejected a signaling operation"},
      {"garbage", false, {{{"text", "not json"}}}, "expected ident at line 1 column 2"},
      {"negotiation without session", false,
       sends({negotiation("iceNegotiation", {{"producer_id", kStream}})}),
       "missing Vessor negotiation session"},
      {"candidate without index", false, sends({ice(nullptr)}), "Vessor ICE media index absent"},
      {"negative index", false, sends({ice(-1)}), "Vessor ICE media index absent"},
      {"fractional index", false, sends({ice(0.5)}), "Vessor ICE media index absent"},
      {"index beyond 32 bits", false, sends({ice(4294967296ull)}),
       "out of range integral type conversion attempted"},
      {"65 early candidates", false, flood(65), "too many pending Vessor ICE candidates"},
      {"answer instead of offer", false, sends({offer(video_offer(), "answer")}),
       "Vessor probe requires an SDP offer"},
      {"offer without text", false,
       sends({negotiation(
           "mediaNegotiation",
           {{"producer_id", kStream}, {"session_id", "session-1"}, {"sdp", {{"type", "offer"}}}})}),
       "missing Vessor SDP"},
      {"media without mid", false, sends({offer(video_offer(false))}), "Vessor media MID absent"},
      {"second offer", false, sends({offer(video_offer()), offer(video_offer())}),
       "unexpected Vessor renegotiation in finite probe"},
      // What the client must ignore: a message it failed on would end it before the error.
      {"ignored messages", false,
       sends({json::array({1, 2}),
              {{"type", 5}},
              {{"type", "answer"}, {"content", {{"type", "somethingElse"}}}},
              ice(0, "candidate:1 1 UDP 1 127.0.0.1 4 typ host", "other-camera", "session-9"),
              ice(0, "candidate:1 1 UDP 1 127.0.0.1 4 typ host", kStream, "session-9"),
              ice(nullptr, "candidate:1 1 UDP 1 fe80::1 4 typ host"),
              negotiation("otherNegotiation",
                          {{"producer_id", kStream}, {"session_id", "session-1"}}),
              error_message}),
       "Vessor rejected a signaling operation"},
  };
  // Each case gets a fresh server, peer and client, so no session state carries over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments;
    if (c.manual) arguments.push_back("--manual");
    support::VessorServer server(arguments);
    Peer peer;
    auto client = connect(peer, server);
    ASSERT_TRUE(client);
    if (!c.manual) {
      // Waiting for the session id before scripting makes sure, for example, that the "second"
      // peer identity really comes after the first.
      ASSERT_TRUE(tick_until(*client, [&] { return !client->session().session_id.empty(); }));
    }
    for (const auto& line : c.script) server.command(line);
    // An empty result here would mean the client ticked for the whole default limit without
    // failing.
    EXPECT_EQ(tick_until_error(*client), c.message);
  }
}

TEST_F(VessorClient, SixtyFourEarlyCandidatesAreKept) {
  support::VessorServer server;
  Peer peer;
  auto client = connect(peer, server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(tick_until(*client, [&] { return !client->session().session_id.empty(); }));
  // 64 candidates sent before any offer are held pending. The misbehaviour case shows that a 65th
  // such candidate ends the session.
  for (const auto& line : flood(64)) server.command(line);
  ASSERT_TRUE(tick_until(*client, [&] { return client->session().pending_ice.size() == 64; }));
  // A refused address never counts against the bound.
  server.command({{"send", ice(0, "candidate:1 1 UDP 1 10.1.1.1 4 typ host")}});
  // 300ms of clean ticking shows that the refused candidate neither fails the session nor joins
  // the pending list.
  EXPECT_EQ(tick_until_error(*client, 300ms), "");
  EXPECT_EQ(client->session().pending_ice.size(), 64u);
}

TEST_F(VessorClient, TwoMessagesArrivingTogetherTakeTwoTicks) {
  support::VessorServer server({"--manual"});
  Peer peer;
  auto client = connect(peer, server);
  ASSERT_TRUE(client);
  // Raw text commands in manual mode. The 300ms sleep below makes both messages wait in the socket
  // together.
  server.command({{"text", answer("peerId", {{"id", "p1"}}).dump()}});
  server.command({{"text", answer("startSession", {{"session_id", "s1"}}).dump()}});
  // Both are in the socket before the first tick.
  std::this_thread::sleep_for(300ms);
  // Each tick handles one message, so after the first tick only the peer id is set.
  ASSERT_TRUE(client->tick());
  EXPECT_EQ(client->session().peer_id, "p1");
  EXPECT_EQ(client->session().session_id, "");
  ASSERT_TRUE(client->tick());
  EXPECT_EQ(client->session().session_id, "s1");
}

TEST_F(VessorClient, DropEndsAStartedSessionOnly) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "session started" : "no session id yet");
    support::VessorServer server({"--manual"});
    Peer peer;
    auto client = connect(peer, server);
    ASSERT_TRUE(client);
    server.command({{"send", answer("peerId", {{"id", "p1"}})}});
    if (started) server.command({{"send", answer("startSession", {{"session_id", "s1"}})}});
    ASSERT_TRUE(tick_until(*client, [&] {
      // The wait requires a peer id, and a session id present exactly when `started` is true.
      return !client->session().peer_id.empty() && client->session().session_id.empty() != started;
    }));
    // Dropping the client must close the socket; the server then records consumer-closed.
    client.reset();
    auto closed =
        server.wait([](const json& r) { return r.value("event", "") == "consumer-closed"; }, 5s);
    ASSERT_TRUE(closed);
    // 1005 is the WebSocket status meaning that no close code was sent.
    EXPECT_EQ((*closed)["code"], 1005) << "closed without a close code";
    std::vector<json> questions;
    for (const auto& record : server.records())
      if (const json* m = support::consumer_message(record)) questions.push_back(*m);
    json expected = {json::parse(R"({"type":"question","content":{"type":"peerId"}})"),
                     json::parse(R"({"type":"question","content":{"type":"startSession",
                       "content":{"consumer_id":"p1","producer_id":"camera-main"}}})")};
    // endSession is expected only when a session id existed, carrying that id and the fixed
    // reason.
    if (started)
      expected.push_back(json::parse(R"({"type":"question","content":{"type":"endSession",
        "content":{"consumer_id":"p1","producer_id":"camera-main","session_id":"s1",
                   "reason":"Finite native probe finished"}}})"));
    EXPECT_EQ(json(questions), expected);
  }
}

TEST_F(VessorClient, ConnectFailuresAreReported) {
  Peer peer;
  {
    // Nothing listens on the port a closed server had.
    uint16_t port;
    {
      // The server is destroyed at the end of this scope, so its port is no longer listened on.
      support::VessorServer gone;
      port = gone.port();
    }
    auto refused = Vessor::connect(peer.webrtc, kLoopback, port, kStream, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fmt::format("Vessor signaling connection to 127.0.0.1:{} failed: Connection refused",
                          port));
  }
  {
    // A server that accepts and never answers the handshake: bounded by the timeouts.
    support::VessorServer silent({"--silent"});
    auto started = std::chrono::steady_clock::now();
    auto stalled = Vessor::connect(peer.webrtc, kLoopback, silent.port(), kStream, {});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), fmt::format("Vessor signaling handshake to 127.0.0.1:{} failed: The "
                                           "socket was closed due to a timeout",
                                           silent.port()));
    // Checks that the handshake timeout bounds the wait well below the test's patience.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
  // A null webrtc element makes connect fail, here with port 1.
  EXPECT_FALSE(Vessor::connect(nullptr, kLoopback, 1, kStream, {}));
}

TEST_F(VessorClient, ARejectedOfferEndsTheSession) {
  support::VessorServer server;
  Peer peer;
  auto client = connect(peer, server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(tick_until(*client, [&] { return !client->session().session_id.empty(); }));
  // Parses as SDP but carries no ICE credentials: webrtcbin refuses it.
  server.command({{"send", offer("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                 "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\n")}});
  EXPECT_EQ(tick_until_error(*client), "SDP description rejected");
}

// This machine's IPv4 addresses other than loopback: where libnice gathers its candidates.
std::vector<Ipv4> local_addresses() {
  std::vector<Ipv4> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, which leaves the client only loopback.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Entries with no address or with a family other than IPv4 are skipped.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    Ipv4 address;
    // sin_addr is in network order, so octets[0] is the first dotted part and every 127.x address
    // is left out.
    std::memcpy(address.octets.data(), &in->sin_addr, 4);
    if (address.octets[0] != 127) out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

// A camera of our own: H.264 from a test pattern through a sending webrtcbin.
struct Camera {
  gst::Ref<GstElement> pipeline;
  GstElement* webrtc = nullptr;
  // Guards candidates, which the on-ice-candidate callback fills from webrtcbin's own thread.
  std::mutex mutex;
  std::vector<std::pair<guint, std::string>> candidates;

  Camera() {
    // config-interval=-1 repeats the parameter sets with every keyframe, so the decoder can start
    // from any keyframe. max-bundle puts all media on one transport.
    pipeline = support::launch(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 "
        "! videoconvert ! openh264enc ! h264parse ! rtph264pay config-interval=-1 "
        "! application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 "
        "! webrtcbin name=camera bundle-policy=max-bundle");
    // gst_bin_get_by_name returns a new reference, released in the destructor after the pipeline
    // stops.
    webrtc = gst_bin_get_by_name(GST_BIN(pipeline.get()), "camera");
    g_signal_connect(webrtc, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint index, gchar* candidate, gpointer self) {
                       auto* camera = static_cast<Camera*>(self);
                       std::lock_guard lock(camera->mutex);
                       camera->candidates.emplace_back(index, candidate);
                     }),
                     this);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  }
  ~Camera() {
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    gst_object_unref(webrtc);
  }
  std::vector<std::pair<guint, std::string>> take_candidates() {
    std::lock_guard lock(mutex);
    // Swaps the list out under the lock, so each candidate is forwarded once.
    return std::exchange(candidates, {});
  }
};

TEST_F(VessorClient, NegotiatesACameraIntoAnInputThroughTheServer) {
  support::VessorServer server;
  auto pipeline = support::gl_pipeline();
  // The input graph counts decoded frames into this shared slot under its mutex.
  auto slot = std::make_shared<input::Slot>();
  auto failure = gst::make_failure_cell();
  auto elements = input::attach(GST_BIN(pipeline.get()), 0, slot, failure, std::nullopt,
                                scene::MediaPath::SoftwareGl, false);
  ASSERT_TRUE(elements) << elements.error();
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // Passing this machine's addresses lets the client accept candidates on its real interfaces,
  // where libnice gathers them.
  auto connected =
      Vessor::connect(elements->webrtc.get(), kLoopback, server.port(), kStream, local_addresses());
  ASSERT_TRUE(connected) << connected.error();
  auto& client = **connected;
  // The offer must wait until the client has a session id.
  ASSERT_TRUE(tick_until(client, [&] { return !client.session().session_id.empty(); }));

  Camera camera;
  GstWebRTCSessionDescription* description = support::describe(camera.webrtc, "create-offer");
  ASSERT_NE(description, nullptr);
  // The camera is the offerer. Setting its local description starts its candidate gathering, which
  // take_candidates later collects.
  ASSERT_EQ(support::apply(camera.webrtc, "set-local-description", description), "");
  gchar* text = gst_sdp_message_as_text(description->sdp);
  gst_webrtc_session_description_free(description);
  server.command({{"send", offer(text)}});
  g_free(text);

  std::vector<json> answers;
  std::vector<json> local_candidates;
  auto frames = [&] {
    std::lock_guard lock(slot->mutex);
    return slot->frames;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Each pass ticks the client and relays traffic both ways through the server, until five frames
  // arrive or 60 seconds pass.
  while (frames() < 5 && std::chrono::steady_clock::now() < deadline) {
    auto ticked = client.tick();
    ASSERT_TRUE(ticked) << ticked.error();
    for (auto& [index, candidate] : camera.take_candidates())
      server.command({{"send", ice(index, candidate)}});
    server.poll();
    while (auto record =
               server.wait([](const json& r) { return support::consumer_message(r); }, 0ms)) {
      const json& message = (*record)["message"];
      if (message.value("type", "") != "negotiation") continue;
      const json& content = message["content"]["content"];
      // The client's answer is applied to the camera as its remote description.
      if (message["content"]["type"] == "mediaNegotiation") {
        answers.push_back(content);
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(content["sdp"]["sdp"].get<std::string>().c_str(), &sdp);
        auto* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        EXPECT_EQ(support::apply(camera.webrtc, "set-remote-description", remote), "");
        gst_webrtc_session_description_free(remote);
      } else if (message["content"]["type"] == "iceNegotiation") {
        local_candidates.push_back(content);
        // The client's candidates are added to the camera with the index and candidate text the
        // client sent.
        g_signal_emit_by_name(camera.webrtc, "add-ice-candidate",
                              content["ice"]["sdpMLineIndex"].get<guint>(),
                              content["ice"]["candidate"].get<std::string>().c_str());
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(frames(), 5u) << "no decoded camera frames reached the input's slot";
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["consumer_id"], "consumer-1");
  EXPECT_EQ(answers[0]["producer_id"], kStream);
  EXPECT_EQ(answers[0]["session_id"], "session-1");
  EXPECT_EQ(answers[0]["sdp"]["type"], "answer");
  const std::string answer_sdp = answers[0]["sdp"]["sdp"];
  EXPECT_TRUE(answer_sdp.ends_with("\r\n"));
  // A video line with port 0 would mean the client's answer rejected the camera's media.
  EXPECT_EQ(answer_sdp.find("m=video 0 "), std::string::npos);
  ASSERT_FALSE(local_candidates.empty());
  for (const auto& c : local_candidates) {
    EXPECT_EQ(c["session_id"], "session-1");
    // Every candidate the client sent must pass its own address rule, for loopback and this
    // machine's addresses.
    EXPECT_TRUE(vessor::candidate_allowed(c["ice"]["candidate"].get<std::string>(), kLoopback,
                                          local_addresses()));
    EXPECT_EQ(c["ice"]["sdpMid"], "video0");
  }
  // The client goes first, then the input pipeline stops, and the slot's last sample is released
  // under its lock.
  connected->reset();
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  std::lock_guard lock(slot->mutex);
  slot->sample.reset();
}

}  // namespace
