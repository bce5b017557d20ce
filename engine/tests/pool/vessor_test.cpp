// "vessor" inputs of the pool against the Vessor test server: the connection worker, the
// client polled from the pool's tick, a camera negotiated into the input's slot, the
// session ended on close, and a server that is not there.
#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "camera.hpp"
#include "json/parse.hpp"
#include "pool/pool.hpp"
#include "server_process.hpp"
#include "support.hpp"
#include "webrtc.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Sent as the transport's streamId and repeated as producer_id in every negotiation the server
// relays, so the offers and candidates are addressed to the opened input.
constexpr const char* kStream = "camera-main";

// This machine's IPv4 addresses other than loopback: where libnice gathers candidates.
Json local_addresses() {
  Json out = Json::array();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Entries with no address, and every family but AF_INET, are skipped, so IPv6 and link-layer
    // entries never reach the list.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string_view(text).starts_with("127.")) out.push_back(text);
  }
  // Reached only when getifaddrs succeeded; on failure the early return gives an empty array and
  // there is no list to free.
  freeifaddrs(list);
  return out;
}

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  // sin_port is in network byte order and is converted back before it is returned.
  return ntohs(address.sin_port);
}

// Builds the two-level envelope the server forwards: outer type "negotiation", inner type kind
// ("mediaNegotiation" or "iceNegotiation"), and the payload as the inner content.
Json negotiation(std::string_view kind, Json content) {
  return {{"type", "negotiation"}, {"content", {{"type", kind}, {"content", std::move(content)}}}};
}

Json vessor_open(uint16_t port, uint64_t generation) {
  return {{"sourceId", "vessor-cam"},
          {"generation", generation},
          {"jitterBufferMs", 50},
          {"freezeThresholdMs", 5000},
          {"continuous", true},
          {"transport",
           {{"kind", "vessor"},
            {"host", "127.0.0.1"},
            {"port", port},
            {"streamId", kStream},
            {"localAddresses", local_addresses()}}}};
}

class VessorInput : public ::testing::Test {
 protected:
  // GStreamer is initialised once per suite, before any test's pipeline member is built.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  void TearDown() override {
    // All inputs are closed before the pipeline is set to NULL. A false result from close_all
    // fails the test even when its own assertions passed.
    EXPECT_TRUE(pool.close_all());
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
  std::expected<Json, std::string> run(std::string_view name, const Json& args) {
    // The arguments are turned into text and read back with json::parse, so the pool receives them
    // in the form its command path parses.
    auto value = json::parse(args.dump());
    return pool.command(name, *value);
  }
  Json status() {
    auto listed = run("input.status", nullptr);
    // input.status answers with an array, and only its first entry is used. An error or an empty
    // list gives a null Json.
    return listed && !listed->empty() ? (*listed)[0] : Json();
  }
  // Ticks the pool (keeping its events) and lets the server's records in.
  void step(support::VessorServer& server) {
    // tick hands its events over only once, so they are kept in events for later checks.
    for (Json& event : pool.tick()) events.push_back(std::move(event));
    server.poll();
    // The 1 ms pause stops the wait loops from spinning while the worker and server threads make
    // progress.
    std::this_thread::sleep_for(1ms);
  }
  // Waits up to 20 s for a server record that holds a consumer message with this inner type. The
  // pool and the server are stepped between checks, so the worker's messages are sent and read.
  std::optional<Json> consumer_said(support::VessorServer& server, std::string_view type) {
    return server.wait(
        [&](const Json& record) {
          const Json* message = support::consumer_message(record);
          return message != nullptr &&
                 message->value("content", Json::object()).value("type", "") == type;
        },
        20s, [&] { step(server); });
  }

  // Declared before pool because the pool is built from it, and members are initialised in
  // declaration order.
  gst::Ref<GstElement> pipeline = support::gl_pipeline();
  pool::Pool pool{pipeline, scene::MediaPath::SoftwareGl};
  std::vector<Json> events;
};

TEST_F(VessorInput, CameraIsNegotiatedThroughTheServerAndTheSessionEndsOnClose) {
  support::VessorServer server;
  // The pipeline is already playing before the input opens, so negotiated media can flow as soon
  // as it arrives.
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  auto opened = run("input.open", vessor_open(server.port(), 1));
  ASSERT_TRUE(opened) << opened.error();
  // The worker's startSession, seen by the server, is the only sign that it connected.
  ASSERT_TRUE(consumer_said(server, "startSession")) << "the worker never connected";

  pool_test::Camera camera;
  camera.play();
  const std::string offer = camera.offer();
  ASSERT_FALSE(offer.empty());
  // The camera's offer reaches the input only through the server, as a mediaNegotiation for
  // session "session-1".
  server.command(
      {{"send", negotiation("mediaNegotiation", {{"producer_id", kStream},
                                                 {"session_id", "session-1"},
                                                 {"sdp", {{"type", "offer"}, {"sdp", offer}}}})}});
  size_t answers = 0;
  const bool delivered = support::wait_for(
      [&] {
        step(server);
        // Each pass trickles the camera's newly gathered candidates to the input through the
        // server.
        for (auto& [index, candidate] : camera.take_candidates()) {
          server.command(
              {{"send",
                negotiation("iceNegotiation",
                            {{"producer_id", kStream},
                             {"session_id", "session-1"},
                             {"ice", {{"candidate", candidate}, {"sdpMLineIndex", index}}}})}});
        }
        // A 0 ms wait drains the consumer records already received without blocking. The answer
        // SDP and the input's candidates go back to the camera.
        while (auto record = server.wait(
                   [](const Json& r) { return support::consumer_message(r) != nullptr; }, 0ms)) {
          const Json& content = (*record)["message"]["content"];
          if (content["type"] == "mediaNegotiation") {
            ++answers;
            EXPECT_EQ(camera.accept(content["content"]["sdp"]["sdp"]), "");
          } else if (content["type"] == "iceNegotiation") {
            const Json& ice = content["content"]["ice"];
            camera.add_candidate(ice["sdpMLineIndex"], ice["candidate"]);
          }
        }
        // Delivery is counted as done once status reports at least five frames.
        return status()["frames"].get<uint64_t>() >= 5;
      },
      60s);
  ASSERT_TRUE(delivered) << status().dump();
  // One offer must produce exactly one answer.
  EXPECT_EQ(answers, 1u);
  const Json s = status();
  EXPECT_EQ(s["hasFrame"], true);
  EXPECT_EQ(s["width"], 128);
  // The signalling server carries the negotiation: none of it shows as pool events.
  for (const Json& event : events) {
    EXPECT_NE(event["event"], "input.description") << event.dump();
    EXPECT_NE(event["event"], "input.ice") << event.dump();
    EXPECT_NE(event["event"], "input.failed") << event.dump();
  }

  // Closes with the same sourceId and generation the input was opened with.
  ASSERT_TRUE(run("input.close", {{"sourceId", "vessor-cam"}, {"generation", 1}}));
  EXPECT_TRUE(consumer_said(server, "endSession")) << "closing the input kept the session";
}

TEST_F(VessorInput, AnAbsentServerFailsTheInputWithTheConnectionText) {
  // Connecting to the refused port fails the worker, yet input.open itself still succeeds.
  auto opened = run("input.open", vessor_open(closed_port(), 1));
  ASSERT_TRUE(opened) << opened.error();
  Json failed;
  // The result is not asserted. If no failure arrives within 30 s, failed stays null and the
  // comparison below fails.
  support::wait_for(
      [&] {
        for (Json& event : pool.tick()) {
          if (event["event"] == "input.failed") failed = event;
        }
        return !failed.is_null();
      },
      30s);
  // The whole object is compared, so any extra key, such as a detail, would fail this check.
  EXPECT_EQ(failed["data"], Json({{"sourceId", "vessor-cam"},
                                  {"generation", 1},
                                  {"reason", "Vessor input signaling connection failed"}}));
  EXPECT_EQ(status()["failed"], true);
}

}  // namespace

// After the handshake, a server that closes or sends garbage fails the input with the fixed
// reason the parent keys on, and the client's own text beside it.
TEST_F(VessorInput, SignalingErrorsKeepTheirReasonAndCarryTheClientText) {
  struct Case {
    const char* name;
    Json command;
  };
  // One server closes the connection after the handshake; the other sends text that is not JSON.
  const Case cases[] = {
      {"close", {{"close", true}}},
      {"garbage", {{"text", "not json at all"}}},
  };
  // Each case reopens "vessor-cam" with a higher generation, 1 and then 2.
  uint64_t generation = 0;
  for (const Case& c : cases) {
    // A fresh server for each case, so the second case starts from a new handshake.
    support::VessorServer server;
    ++generation;
    auto opened = run("input.open", vessor_open(server.port(), generation));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error();
    ASSERT_TRUE(consumer_said(server, "startSession")) << c.name;
    server.command(c.command);
    Json failed;
    support::wait_for(
        [&] {
          step(server);
          // All events kept so far are scanned. Clearing them at the end of each case keeps the
          // second case from seeing the first case's failure.
          for (const Json& event : events) {
            if (event["event"] == "input.failed") failed = event;
          }
          return !failed.is_null();
        },
        30s);
    ASSERT_FALSE(failed.is_null()) << c.name;
    EXPECT_EQ(failed["data"]["reason"], "Vessor input signaling failed") << c.name;
    ASSERT_TRUE(failed["data"].contains("detail")) << c.name << ": " << failed.dump();
    const std::string detail = failed["data"]["detail"];
    EXPECT_FALSE(detail.empty()) << c.name;
    // The detail must carry the client's own text, not a repeat of the fixed reason.
    EXPECT_NE(detail, "Vessor input signaling failed") << c.name;
    events.clear();
    ASSERT_TRUE(run("input.close", {{"sourceId", "vessor-cam"}, {"generation", generation}}));
  }
}

// Closing an input does not wait for the server's answer to the client's close frame: a
// server that stops reading holds the client's close up to its 2 s write timeout, on a thread
// of its own, while input.close returns at once.
TEST_F(VessorInput, ClosingDoesNotWaitForTheServersCloseFrame) {
  support::VessorServer server;
  auto opened = run("input.open", vessor_open(server.port(), 1));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(consumer_said(server, "startSession"));
  // The server is told to stop reading. The test waits for its "stalled" record before timing, so
  // the close frame meets a server that is already stalled.
  server.command({{"stall", true}});
  ASSERT_TRUE(server.wait([](const Json& r) { return r.value("event", "") == "stalled"; }, 10s));
  // Only the input.close command is timed, not the teardown that follows it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run("input.close", {{"sourceId", "vessor-cam"}, {"generation", 1}}));
  const auto took = std::chrono::steady_clock::now() - start;
  // The client's own bound is 2 s; half of it leaves room for a loaded machine.
  EXPECT_LT(took, 1s) << "input.close waited "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms for the server";
}
