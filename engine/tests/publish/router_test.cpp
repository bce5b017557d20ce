// The Publisher in this process, on a pipeline whose main stream never becomes ready, with a
// hand-set clock: the stop state, pending creates and their 5-second wait, the identity
// preamble, and what reaches the parent through the control channel.
#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "control/writer.hpp"
#include "encoded.hpp"
#include "json/parse.hpp"
#include "publish/plugins.hpp"
#include "publish/publisher.hpp"

namespace {

using Json = nlohmann::json;
using publish::TimePoint;

// Each test gets a fresh Publisher wired to two pipes. It also gets a scene callback that echoes
// the command name, a captured log and a clock that moves only when the test adds to now_.
class Router : public testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    // The rsrtp plugins must be loaded from the plugin directory before Publisher::create; a
    // failed load ends SetUp here.
    ASSERT_TRUE(publish::load_rsrtp(ZELTRANE_PLUGIN_DIR));
    std::array<int, 2> out{}, in{};
    // The Publisher writes its events into out[1]; the fixture reads them from out[0], kept as
    // out_.
    ASSERT_EQ(pipe2(out.data(), O_CLOEXEC), 0);
    // The Publisher reads commands from in[0]; the fixture keeps the writing end in[1] as in_, so
    // tests can send raw lines or close it.
    ASSERT_EQ(pipe2(in.data(), O_CLOEXEC), 0);
    out_ = out[0];
    in_ = in[1];
    publish::Setup setup;
    setup.pipeline = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
    // The main encoder is a bare identity element, so nothing reaches the main stream except
    // frames a test pushes into main_fanout_ by hand.
    setup.main_encoder = gst::Ref<GstElement>::adopt(gst_element_factory_make("identity", nullptr));
    // The fixture keeps its own shared reference, so tests push into the same fanout the Publisher
    // was given.
    main_fanout_ = std::make_shared<publish::Fanout>();
    setup.main_fanout = main_fanout_;
    // The callback answers every command it receives with its own name, so a test sees exactly
    // which names were routed to it.
    setup.scene = [](std::string_view name, const json::Value&) -> publish::Result<Json> {
      return Json{{"scene", std::string(name)}};
    };
    setup.writer = std::make_unique<control::FdWriter>(out[1], true);
    setup.input = {in[0], true};
    // Log lines are collected so a test can count them and search their text.
    setup.log = [this](std::string_view line) { logged_.emplace_back(line); };
    setup.clock = [this] { return now_; };
    auto publisher = publish::Publisher::create(std::move(setup));
    ASSERT_TRUE(publisher) << publisher.error();
    publisher_ = std::move(*publisher);
  }
  void TearDown() override {
    // The Publisher is destroyed first, while the fixture's pipe ends are still open.
    publisher_.reset();
    // in_ is -1 when a test has already closed it, so it is not closed twice.
    if (in_ >= 0) close(in_);
    close(out_);
  }

  // Runs a command directly on the Publisher, not through the input pipe. It wraps the outcome as
  // {"result": ...} or {"error": ...}, so a whole answer compares in one EXPECT_EQ.
  Json command(std::string_view name, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed);
    auto result = publisher_->command(name, *parsed);
    return result ? Json{{"result", *result}} : Json{{"error", result.error()}};
  }

  // The next line the parent receives, or null after a second.
  Json next_line() {
    std::string line;
    char c = 0;
    // Each byte is read after a poll of up to 1000 ms, so a line arriving in pieces is still
    // assembled. A second of silence, or a read that fails or hits end of file, gives null. The
    // newline itself is never parsed.
    pollfd fd{out_, POLLIN, 0};
    while (poll(&fd, 1, 1000) > 0 && read(out_, &c, 1) == 1) {
      if (c == '\n') return Json::parse(line);
      line += c;
    }
    return nullptr;
  }

  // The arguments of a peer.create with an empty TURN list and relayOnly false; tests edit fields
  // after parsing the text.
  static std::string create(std::string_view client, uint64_t generation) {
    return Json{{"clientId", client},
                {"generation", generation},
                {"turnServers", Json::array()},
                {"relayOnly", false},
                {"orderedInput", false}}
        .dump();
  }

  // Time starts one hour after the clock's epoch and moves only when a test adds to now_; the
  // Publisher's deadlines are measured against it.
  TimePoint now_{std::chrono::hours(1)};
  std::shared_ptr<publish::Fanout> main_fanout_;
  std::vector<std::string> logged_;
  std::unique_ptr<publish::Publisher> publisher_;
  int out_ = -1;
  int in_ = -1;
};

// The first line written, before any command, is the processReady event with protocol version 1.
TEST_F(Router, AnnouncesItselfAndRoutesEachFamily) {
  EXPECT_EQ(next_line(), Json::parse(R"({"data":{"protocolVersion":1},"event":"processReady",
                                         "type":"event"})"));
  // Names starting with scene., overlay. and snapshot.capture all reach the scene callback, whose
  // echo shows the name unchanged.
  EXPECT_EQ(command("scene.status", "{}"), Json({{"result", {{"scene", "scene.status"}}}}));
  EXPECT_EQ(command("overlay.status", "{}"), Json({{"result", {{"scene", "overlay.status"}}}}));
  EXPECT_EQ(command("snapshot.capture", "{}"), Json({{"result", {{"scene", "snapshot.capture"}}}}));
  // support.release is answered without the scene callback.
  EXPECT_EQ(command("support.release", R"({"key":"a:1"})"),
            Json({{"result", {{"released", true}}}}));
  // A client with no peer gets an ignored answer with stalePeerGeneration, not an error.
  EXPECT_EQ(command("peer.nothing", R"({"clientId":"a","generation":1})"),
            Json({{"result", {{"ignored", true}, {"reason", "stalePeerGeneration"}}}}));
  // Without a clientId, a name no family claims fails with the peer family's error.
  EXPECT_EQ(command("whatever", "{}"), Json({{"error", "peer clientId required"}}));
}

TEST_F(Router, StopIsFinalButAnsweredAgain) {
  // stop accepts null arguments as well as an empty object.
  EXPECT_EQ(command("stop", "null"), Json({{"result", {{"stopping", true}}}}));
  // After stop, creates and scene-family commands get the same refusal, while stop itself still
  // answers.
  EXPECT_EQ(command("peer.create", create("late", 1)), Json({{"error", "publication is stopped"}}));
  EXPECT_EQ(command("overlay.status", "{}"), Json({{"error", "publication is stopped"}}));
  EXPECT_EQ(command("stop", "{}"), Json({{"result", {{"stopping", true}}}}));
  // The tick succeeds, and its value true reports that the publication has stopped.
  auto stop = publisher_->tick();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(*stop);
}

TEST_F(Router, PendingCreatesWaitFiveSeconds) {
  // Consumes processReady, so later reads see only peer events.
  next_line();  // processReady
  // Creates are accepted while the main stream is not ready, and wait as pending.
  EXPECT_EQ(command("peer.create", create("early", 1)), Json({{"result", {{"accepted", true}}}}));
  EXPECT_EQ(command("peer.create", create("closed", 1)), Json({{"result", {{"accepted", true}}}}));
  // A pending create is closed without a peerClosed event; a stale generation is ignored.
  EXPECT_EQ(command("peer.close", R"({"clientId":"closed","generation":2})"),
            Json({{"result", {{"ignored", true}, {"reason", "stalePeerGeneration"}}}}));
  // The matching generation removes the pending create; the later reads show that no event is
  // written for it.
  EXPECT_EQ(command("peer.close", R"({"clientId":"closed","generation":1})"),
            Json({{"result", {{"closed", true}}}}));
  // now_ is now exactly 5 s after the creates were accepted.
  now_ += std::chrono::seconds(5);
  ASSERT_TRUE(publisher_->tick());
  // Exactly five seconds still waits.
  EXPECT_EQ(next_line(), nullptr);
  // The wait is strictly longer than 5 s: accepted at 1 h, a tick at 1 h + 5 s keeps waiting, one
  // at 1 h + 5 s + 1 ms times out.
  now_ += std::chrono::milliseconds(1);
  ASSERT_TRUE(publisher_->tick());
  // Only "early" is reported, with encodedSourceTimeout; "closed" was removed earlier.
  EXPECT_EQ(next_line(), Json::parse(R"({"data":{"clientId":"early","detail":
      {"reason":"encodedSourceTimeout"},"generation":1},"event":"peerClosed","type":"event"})"));
  EXPECT_EQ(next_line(), nullptr);
  // Its seat is free again, and its generation was accepted.
  EXPECT_EQ(command("peer.create", create("early", 1)),
            Json({{"result", {{"ignored", true}, {"reason", "stalePeerGeneration"}}}}));
}

TEST_F(Router, ADeferredCreateThatCannotBeBuiltSaysWhy) {
  next_line();  // processReady
  // Accepted while the source is not ready; the build that follows refuses a relay-only
  // peer without TURN servers.
  auto relay_only = Json::parse(create("relay", 1));
  // Only relayOnly changes; turnServers stays an empty array.
  relay_only["relayOnly"] = true;
  EXPECT_EQ(command("peer.create", relay_only.dump()), Json({{"result", {{"accepted", true}}}}));
  auto frames = test::encode(1, 30);
  ASSERT_EQ(frames.size(), 1u);
  // One frame pushed into the main fanout lets the next tick build the deferred create.
  ASSERT_TRUE(main_fanout_->push(frames[0].get()));
  // The failed build is reported as a peerClosed event, not as a tick error.
  ASSERT_TRUE(publisher_->tick());
  EXPECT_EQ(next_line(), Json::parse(R"({"data":{"clientId":"relay","detail":
      {"message":"relay-only peer requires supplied TURN servers",
       "reason":"peerCompositionFailed"},"generation":1},"event":"peerClosed","type":"event"})"));
  // The failure's message is also logged, as the only log line.
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("relay-only peer requires supplied TURN servers"), std::string::npos)
      << logged_[0];
  // The failed build leaves no peer behind.
  EXPECT_EQ(publisher_->peer_count(), 0u);
}

TEST_F(Router, PendingCreatesHoldSeats) {
  // Eight pending creates are accepted, each holding a seat though none is built yet.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(command("peer.create", create("p" + std::to_string(i), 1)),
              Json({{"result", {{"accepted", true}}}}));
  }
  // With eight pending, the ninth is refused with the resource-limit error.
  EXPECT_EQ(command("peer.create", create("p8", 1)),
            Json({{"error", "native peer resource limit reached"}}));
  // close succeeds while creates are pending and leaves the Publisher stopping.
  ASSERT_TRUE(publisher_->close());
  EXPECT_TRUE(publisher_->stopping());
}

TEST_F(Router, EndOfInputStops) {
  // Closing the fixture's writing end gives the Publisher end of input; setting in_ to -1 keeps
  // TearDown from closing it again.
  close(in_);
  in_ = -1;
  bool stopped = false;
  // End of input may take more than one tick to be seen, so up to 200 ticks are tried, 5 ms apart.
  for (int i = 0; i < 200 && !stopped; ++i) {
    auto stop = publisher_->tick();
    ASSERT_TRUE(stop) << stop.error();
    stopped = *stop;
    if (!stopped) usleep(5000);
  }
  EXPECT_TRUE(stopped);
}

TEST_F(Router, FramingFailureFailsTheTick) {
  // A well-formed stop line with one extra top-level member, "extra".
  const std::string line = "{\"id\":1,\"command\":\"stop\",\"args\":null,\"extra\":1}\n";
  ASSERT_EQ(write(in_, line.data(), line.size()), ssize_t(line.size()));
  std::expected<bool, std::string> tick = false;
  // tick starts as false only to enter the loop. The loop ends on a tick error, a tick reporting
  // stop, or 200 tries.
  for (int i = 0; i < 200 && tick && !*tick; ++i) {
    tick = publisher_->tick();
    usleep(5000);
  }
  // The extra member makes the tick itself fail, with a fixed message, instead of running stop.
  ASSERT_FALSE(tick);
  EXPECT_EQ(tick.error(), "publication control framing, pipe or queue failed");
}

}  // namespace
