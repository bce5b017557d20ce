// The publication commands' limits and refusals against a running engine: one --publish-probe
// child over "files" fixtures, driven over its standard input and output like the parent.
// Every refusal is answered with its exact text and the engine keeps serving.
#include <gtest/gtest.h>

#include <regex>

#include "engine_process.hpp"
#include "publication_fixture.hpp"

namespace {

using nlohmann::json;

// Tests the publication probe's refusals and limits against a running engine. Each test starts one
// --publish-probe child over a 120-second "files" scene and waits for processReady and mediaReady.
// It then sends commands through EngineProcess. Each response is stripped of its id and type and
// compared with a success-and-result or failure-and-error object built by ok or failed. The peer
// tests depend on order within one engine: seats fill, generations replace or go stale, the
// history evicts, and a final stop or input close must end the child with status 0. A last test
// runs its own engine with one remote tier configured.
json create_args(const std::string& client, uint64_t generation) {
  return {{"clientId", client},
          {"generation", generation},
          {"turnServers", json::array()},
          {"relayOnly", false},
          {"orderedInput", true}};
}

// clientId and generation are written over anything with the same key in extra, so callers put
// only the command's own fields there.
json peer(const std::string& client, uint64_t generation, json extra = json::object()) {
  extra["clientId"] = client;
  extra["generation"] = generation;
  return extra;
}

// ok and failed give the two shapes that outcome leaves a response in once its id and type are
// removed.
json ok(json result) {
  return {{"success", true}, {"result", std::move(result)}};
}
json failed(std::string error) {
  return {{"success", false}, {"error", std::move(error)}};
}

// The response without its id and type, for comparing with the table.
json outcome(json response) {
  // A missing response turns into a plain string, which never equals an expected object, so the
  // mismatch prints a readable reason.
  if (!response.is_object()) return "no response";
  response.erase("id");
  response.erase("type");
  return response;
}

class Refusals : public testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the fixture script failed. The assertion then ends this test before any
    // engine is started.
    const auto scene = publication_scene(120);
    ASSERT_FALSE(scene.empty()) << "fixtures could not be made";
    // The child's standard error goes into folder_, so each failed expectation can print it
    // through err().
    engine_ = std::make_unique<EngineProcess>(ZELTRANE_BINARY,
                                              std::vector<std::string>{"--publish-probe", scene},
                                              folder_.path() / "err.txt");
    // Commands are only sent once both readiness events have come, so media has been set up before
    // any peer is created.
    ASSERT_TRUE(engine_->event("processReady")) << engine_->err();
    ASSERT_TRUE(engine_->event("mediaReady")) << engine_->err();
  }

  // Runs the command and compares its response with `expected`.
  void expect(const std::string& command, const json& args, const json& expected,
              const std::string& name) {
    // The case name and the engine's stderr go with every mismatch, because several cases share
    // one command.
    EXPECT_EQ(outcome(engine_->call(command, args)), expected) << name << "\n" << engine_->err();
  }

  support::TempDir folder_;
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(Refusals, MalformedArgumentsAndUnavailableFamilies) {
  struct Case {
    const char* name;
    std::string command;
    json args;
    json expected;
  };
  // 257 'x' characters, refused with the same text as generation 0.
  const std::string long_id(257, 'x');
  json whip = create_args("local-whip", 1);
  whip["whip"] = true;
  json low = create_args("viewer", 1);
  low["maxTier"] = "low";
  json relay = create_args("relay", 1);
  relay["relayOnly"] = true;
  // The errors that carry line and column refer to the command line as the engine receives it.
  // Changing a field's text or adding a field shifts those columns.
  const Case cases[] = {
      {"create without generation",
       "peer.create",
       {{"clientId", "a"}},
       failed("missing field `generation` at line 1 column 24")},
      {"create with an unknown key", "peer.create",
       [] {
         auto a = create_args("a", 1);
         a["extra"] = 1;
         return a;
       }(),
       failed("unknown field `extra`, expected one of `clientId`, `generation`, `stunServer`, "
              "`turnServers`, `relayOnly`, `orderedInput`, `whip`, `maxTier`, `supportSource`, "
              "`localAddress` at line 1 column 31")},
      {"generation 0", "peer.create", create_args("a", 0),
       failed("explicit peer identity/generation required")},
      {"257-byte clientId", "peer.create", create_args(long_id, 1),
       failed("explicit peer identity/generation required")},
      {"WHIP with an input lane", "peer.create", whip,
       failed("WHIP probe requires local ICE and no input data lane")},
      {"WHIP local address without whip", "peer.create",
       [] {
         auto a = create_args("viewer", 1);
         a["localAddress"] = "127.0.0.1";
         return a;
       }(),
       failed("WHIP local address requires a WHIP peer")},
      {"WHIP local address of another machine", "peer.create",
       [] {
         auto a = create_args("local-whip", 1);
         a["whip"] = true;
         a["orderedInput"] = false;
         a["localAddress"] = "192.0.2.1";
         return a;
       }(),
       failed("WHIP local address is not an address of this machine")},
      {"malformed WHIP local address", "peer.create",
       [] {
         auto a = create_args("local-whip", 1);
         a["whip"] = true;
         a["orderedInput"] = false;
         a["localAddress"] = "127.0.0.256";
         return a;
       }(),
       failed("WHIP local address must be a dotted IPv4 address")},
      {"unconfigured tier", "peer.create", low, failed("requested remote tier is unavailable")},
      {"relay-only without TURN", "peer.create", relay,
       failed("relay-only peer requires supplied TURN servers")},
      {"support session without generation",
       "support.prepare",
       {{"sourceId", "cam"}},
       failed("support generation required")},
      {"support session of an input that is not acquired",
       "support.prepare",
       {{"sourceId", "cam"}, {"generation", 1}},
       failed("support source is not acquired")},
      {"peer naming an absent support session", "peer.create",
       [] {
         auto a = create_args("helper", 1);
         a["supportSource"] = "cam:1";
         return a;
       }(),
       failed("remote-support source unavailable")},
      {"unknown scene command", "scene.nope", json::object(),
       failed("unknown scene probe command")},
      {"input command without an input pool", "input.open", json::object(),
       failed("native input pool is not composed")},
      {"overlay command reaches the overlay", "overlay.nope", json::object(),
       failed("unknown native overlay command")},
      {"peer command without clientId",
       "peer.close",
       {{"generation", 1}},
       failed("peer clientId required")},
      {"peer command with a negative generation",
       "peer.close",
       {{"clientId", "a"}, {"generation", -1}},
       failed("peer generation required")},
      {"unknown peer", "peer.keyframe", peer("nobody", 1),
       ok({{"ignored", true}, {"reason", "stalePeerGeneration"}})},
  };
  // All cases run against one engine in table order, so each refusal must leave no state that
  // changes a later case.
  for (const Case& c : cases) expect(c.command, c.args, c.expected, c.name);
  // The failed relay-only create left nothing behind: its clientId is free again.
  json relay_again = create_args("relay", 2);
  // A higher generation than the failed attempt, so the acceptance cannot be taken for a stale or
  // replaced generation.
  expect("peer.create", relay_again, ok({{"accepted", true}}), "relay as an ordinary peer");
}

TEST_F(Refusals, GenerationsSeatsAndPeerCommands) {
  // Eight clients v0 to v7 take every seat. That is why the ninth create is refused with the
  // resource limit.
  for (int i = 0; i < 8; ++i) {
    expect("peer.create", create_args("v" + std::to_string(i), 1), ok({{"accepted", true}}),
           "seat " + std::to_string(i));
  }
  expect("peer.create", create_args("ninth", 1), failed("native peer resource limit reached"),
         "ninth");
  // v3 at generation 2 is accepted even with all seats taken, because it takes over v3's own seat.
  // Generation 1 is closed with reason "replaced".
  expect("peer.create", create_args("v3", 2), ok({{"accepted", true}}), "replacement");
  auto replaced = engine_->event("peerClosed", "v3");
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["data"],
            json({{"clientId", "v3"}, {"generation", 1}, {"detail", {{"reason", "replaced"}}}}));
  const json stale = ok({{"ignored", true}, {"reason", "stalePeerGeneration"}});
  // Only a strictly higher generation replaces a client. The same generation or a lower one is
  // ignored as stale, and so is a close aimed at the replaced generation.
  expect("peer.create", create_args("v3", 2), stale, "same generation");
  expect("peer.create", create_args("v3", 1), stale, "lower generation");
  expect("peer.close", peer("v3", 1), stale, "close of the replaced generation");
  expect("peer.close", peer("v0", 1), ok({{"closed", true}}), "close");
  auto closed = engine_->event("peerClosed", "v0");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["data"]["detail"], json({{"reason", "requested"}}));
  // v0's seat is free again as soon as the close is answered, and generation 2 is accepted at
  // once.
  expect("peer.create", create_args("v0", 2), ok({{"accepted", true}}), "no cool-down");

  // Commands of a live peer whose offer is out.
  ASSERT_TRUE(engine_->event("offer", "v1"));
  ASSERT_TRUE(engine_->event("offer", "v2"));
  // The limits are shown by sizes just past them. A 163840-character string is 160 KiB before its
  // 8 bytes of JSON wrapping, the candidate is 8193 characters, and the answer is 131073 bytes. An
  // array payload is refused however small it is, and a channel that is not open is a success with
  // sent false, not an error.
  const struct {
    const char* name;
    std::string command;
    json args;
    json expected;
  } cases[] = {
      {"unknown peer command", "peer.bogus", peer("v1", 1), failed("unknown publication command")},
      {"unknown lane", "peer.send", peer("v1", 1, {{"label", "nope"}, {"payload", json::object()}}),
       failed("data channel is unavailable")},
      {"array payload", "peer.send",
       peer("v1", 1, {{"label", "kvsDataChannel"}, {"payload", json::array()}}),
       failed("data channel payload must be an object within 160 KiB")},
      {"oversized payload", "peer.send",
       peer("v1", 1, {{"label", "kvsDataChannel"}, {"payload", {{"a", std::string(163840, 'x')}}}}),
       failed("data channel payload must be an object within 160 KiB")},
      {"channel not open", "peer.send",
       peer("v1", 1, {{"label", "kvsDataChannel"}, {"payload", {{"hello", 1}}}}),
       ok({{"sent", false}, {"reason", "channelNotOpen"}})},
      {"label missing", "peer.send", peer("v1", 1, {{"payload", json::object()}}),
       failed("data channel label required")},
      {"oversized candidate", "peer.ice",
       peer("v1", 1, {{"ice", {{"candidate", std::string(8193, 'c')}, {"sdpMLineIndex", 0}}}}),
       failed("ICE candidate exceeds limit")},
      {"malformed ice", "peer.ice", peer("v1", 1, {{"ice", {{"candidate", "c"}}}}),
       failed("missing field `sdpMLineIndex` at line 1 column 63")},
      {"queued candidate", "peer.ice",
       peer("v1", 1,
            {{"ice",
              {{"candidate", "candidate:1 1 UDP 1 10.99.0.9 9 typ host"}, {"sdpMLineIndex", 0}}}}),
       ok({{"accepted", true}})},
      {"oversized answer", "peer.answer", peer("v1", 1, {{"sdp", std::string(131073, 'v')}}),
       failed("bounded answer SDP required")},
      {"unknown tier", "peer.tier", peer("v1", 1, {{"tier", "top"}}),
       failed("unknown variant `top`, expected one of `high`, `mid`, `low` at line 1 column 52")},
      {"keyframe", "peer.keyframe", peer("v1", 1), ok({{"requested", true}})},
  };
  // Running "keyframe" last in the table gives the keyframeRequestAttempts check below at least
  // one request.
  for (const auto& c : cases) expect(c.command, c.args, c.expected, c.name);

  // An answer whose H.264 level is below the encoded one (1.0 against 2.0), with no lower
  // stream to fall back on.
  const std::string low_answer =
      "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "c=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id=42e00a\r\n";
  // The last byte of profile-level-id, 0a, is level_idc 10, below the encoder's 20. Besides the
  // failed response, the peerError event reports both numbers.
  expect("peer.answer", peer("v2", 1, {{"sdp", low_answer}}),
         failed("H.264 output exceeds the answer's negotiated level"), "answer level too low");
  auto level_error = engine_->event("peerError", "v2");
  ASSERT_TRUE(level_error);
  EXPECT_EQ(
      (*level_error)["data"]["detail"],
      json({{"stage", "h264LevelUnsupported"}, {"negotiatedLevel", 10}, {"requiredLevel", 20}}));

  // With eight peers the census still shows one active encoder, so every viewer at this size
  // shares the main encoding.
  auto census = engine_->call("peer.encodingStatus", peer("v1", 1));
  ASSERT_TRUE(census["success"]) << census;
  EXPECT_EQ(census["result"]["encoderFactory"], "openh264enc");
  EXPECT_EQ(census["result"]["activeEncoders"], 1);
  EXPECT_EQ(census["result"]["mainSourceFlow"], "Ok(Ok)");
  EXPECT_GE(census["result"]["keyframeRequestAttempts"], 1);
  auto described = engine_->call("peer.localDescription", peer("v1", 1));
  ASSERT_TRUE(described["success"]) << described;
  EXPECT_TRUE(described["result"]["sdp"].is_string());

  // stop is sent with null arguments, and the child is expected to exit with status 0.
  expect("stop", nullptr, ok({{"stopping", true}}), "stop");
  EXPECT_EQ(engine_->wait(), 0) << engine_->err();
  // Every live peer was closed with the publication.
  int stopped = 0;
  for (const auto& event : engine_->events()) {
    if (event["event"] == "peerClosed" &&
        event["data"]["detail"] == json({{"reason", "publicationStopped"}})) {
      ++stopped;
    }
  }
  // Eight peers were still open at stop: v0 and v3 at generation 2, plus v1, v2 and v4 to v7. So
  // v2 stayed open after its level error.
  EXPECT_EQ(stopped, 8);
  // The probe's last stderr line is its clean-stop message, checked as a suffix so that earlier
  // diagnostics do not matter.
  EXPECT_TRUE(engine_->err().ends_with(
      "Publication probe stopped cleanly; receiver decode and external recording evidence are "
      "required to qualify output.\n"))
      << engine_->err();
}

TEST_F(Refusals, OffersOfTheWhipProbeAndOfViewers) {
  // orderedInput is turned off because a WHIP peer with an input lane is refused, as in the first
  // test.
  json whip = create_args("local-whip", 1);
  whip["whip"] = true;
  whip["orderedInput"] = false;
  expect("peer.create", whip, ok({{"accepted", true}}), "whip");
  expect("peer.create", create_args("viewer", 1), ok({{"accepted", true}}), "viewer");
  auto whip_offer = engine_->event("offer", "local-whip");
  auto viewer_offer = engine_->event("offer", "viewer");
  ASSERT_TRUE(whip_offer && viewer_offer);
  const std::string whip_sdp = (*whip_offer)["data"]["detail"]["sdp"];
  const std::string viewer_sdp = (*viewer_offer)["data"]["detail"]["sdp"];
  EXPECT_EQ((*viewer_offer)["data"]["detail"]["type"], "offer");
  // WHIP: level 5.1, no transport-wide congestion control, no data channel, loopback ICE.
  EXPECT_TRUE(std::regex_search(whip_sdp, std::regex("profile-level-id=42c033"))) << whip_sdp;
  EXPECT_EQ(whip_sdp.find("transport-wide-cc"), std::string::npos);
  EXPECT_EQ(whip_sdp.find("m=application"), std::string::npos);
  // A viewer: the encoder's own level (2.0 at this size), TWCC as extension 1, one
  // max-message-size of 65536 on the application m-line: the largest message that GStreamer's
  // SCTP hands up whole.
  EXPECT_TRUE(std::regex_search(viewer_sdp, std::regex("profile-level-id=42c014"))) << viewer_sdp;
  EXPECT_NE(viewer_sdp.find("a=extmap:1 http://www.ietf.org/id/"
                            "draft-holmer-rmcat-transport-wide-cc-extensions-01"),
            std::string::npos);
  const auto application = viewer_sdp.find("m=application");
  ASSERT_NE(application, std::string::npos);
  EXPECT_NE(viewer_sdp.find("a=max-message-size:65536\r\n", application), std::string::npos);
  // Starting each search one past the last match counts every occurrence once, so a second
  // max-message-size anywhere in the offer fails.
  size_t count = 0;
  for (size_t at = viewer_sdp.find("max-message-size"); at != std::string::npos;
       at = viewer_sdp.find("max-message-size", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << viewer_sdp;
  // The WHIP probe's candidates are on the loopback address only.
  auto candidate = engine_->event("ice", "local-whip");
  ASSERT_TRUE(candidate);
  EXPECT_NE(std::string((*candidate)["data"]["detail"]["candidate"]).find(" 127.0.0.1 "),
            std::string::npos)
      << *candidate;
  // An answer before the new generation's offer is out: both lines in one write, so that
  // the engine runs them in one tick, before the offer event can be applied.
  engine_->write_raw(
      json{{"id", 1000}, {"command", "peer.create"}, {"args", create_args("viewer", 2)}}.dump() +
      "\n" +
      json{{"id", 1001}, {"command", "peer.answer"}, {"args", peer("viewer", 2, {{"sdp", "v=0"}})}}
          .dump() +
      "\n");
  // Both responses are looked up by the ids written above. Generation 2 is accepted, and its
  // answer, sent before the new offer went out, is ignored with reason "noPendingOffer".
  EXPECT_EQ(outcome(engine_->response(1000).value_or(json())), ok({{"accepted", true}}));
  EXPECT_EQ(outcome(engine_->response(1001).value_or(json())),
            ok({{"ignored", true}, {"reason", "noPendingOffer"}}));
  // Closing standard input ends the child normally, and status 0 is expected, unlike the framing
  // failure test.
  engine_->close_input();
  EXPECT_EQ(engine_->wait(), 0) << engine_->err();
}

TEST_F(Refusals, HistoryEvictionRetiresGenerations) {
  // 128 clients pass through the history (closed again at once, so that seats stay free);
  // "h000" has the lowest generation.
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<uint64_t> ids;
    for (int i = batch * 32; i < (batch + 1) * 32; ++i) {
      // Sixteen bytes hold "h" and three digits with room to spare for every i below 128.
      char name[16];
      std::snprintf(name, sizeof name, "h%03d", i);
      // h000 alone gets generation 5 and all others get 10, so it is the lowest generation in the
      // history.
      const uint64_t generation = i == 0 ? 5 : 10;
      // A whole batch of 64 commands is sent before any response is read, which also tests how the
      // engine handles commands arriving in a burst.
      ids.push_back(engine_->send("peer.create", create_args(name, generation)));
      ids.push_back(engine_->send("peer.close", peer(name, generation)));
    }
    for (uint64_t id : ids) {
      auto response = engine_->response(id);
      ASSERT_TRUE(response && (*response)["success"] == true) << (response ? *response : json());
    }
  }
  // The test expects this 129th client to push h000, the lowest generation, out of the history.
  expect("peer.create", create_args("newcomer", 10), ok({{"accepted", true}}), "evicts h000");
  const json retired = ok({{"ignored", true}, {"reason", "retiredPeerGeneration"}});
  // After the eviction, generation 5 and anything below it are retired for every client: h000 at 5
  // and "anyone" at 4 are both ignored, while h000 at 6 is accepted.
  expect("peer.create", create_args("h000", 5), retired, "evicted client at its generation");
  expect("peer.create", create_args("anyone", 4), retired, "any client below the watermark");
  expect("peer.create", create_args("h000", 6), ok({{"accepted", true}}), "above the watermark");
  engine_->close_input();
  EXPECT_EQ(engine_->wait(), 0) << engine_->err();
}

TEST_F(Refusals, FramingFailureStopsTheEngine) {
  // A raw stop line without args is written. The test expects exit status 1 and the framing
  // message at the end of stderr, unlike the stop with null args that exits 0.
  engine_->write_raw("{\"id\":1,\"command\":\"stop\"}\n");
  EXPECT_EQ(engine_->wait(), 1);
  EXPECT_TRUE(
      engine_->err().ends_with("zeltrane: publication control framing, pipe or queue failed\n"))
      << engine_->err();
}

}  // namespace

namespace {

// A publishing run with one remote tier starts it for a viewer and refuses tiers that are not
// configured.
TEST(PublicationStart, RemoteTierRunStartsItsTierForAViewer) {
  const auto scene = publication_scene(120);
  ASSERT_FALSE(scene.empty());
  auto document = nlohmann::json::parse(std::ifstream(scene));
  // remote_output adds one remote tier of 160x120 at 300 kbps to the same scene.
  document["remote_output"] = {{"width", 160}, {"height", 120}, {"bitrate_kbps", 300}};
  support::TempDir folder;
  const auto tiered = folder.path() / "tiered.json";
  std::ofstream(tiered) << document.dump();
  EngineProcess engine(ZELTRANE_BINARY, {"--publish-probe", tiered.string()},
                       folder.path() / "err.txt");
  ASSERT_TRUE(engine.event("mediaReady")) << engine.err();
  const auto create = [](uint64_t generation) {
    return nlohmann::json{{"clientId", "v"},
                          {"generation", generation},
                          {"turnServers", nlohmann::json::array()},
                          {"relayOnly", false},
                          {"orderedInput", false}};
  };
  auto mid = create(1);
  mid["maxTier"] = "mid";
  // "mid" is not among the configured tiers, so the create is refused with the same text as in the
  // first test.
  auto refused = engine.call("peer.create", mid);
  EXPECT_EQ(refused["error"], "requested remote tier is unavailable") << refused;
  // Generation 2 with no maxTier is accepted.
  auto accepted = engine.call("peer.create", create(2));
  EXPECT_EQ(accepted["result"], nlohmann::json({{"accepted", true}})) << accepted;
  // The peer is built once the tier has produced: its offer comes.
  EXPECT_TRUE(engine.event("offer", "v")) << engine.err();
  // The census shows one active remote tier, named "high". It counts two encoders, one more than
  // the run without a remote tier.
  auto census = engine.call("peer.encodingStatus", {{"clientId", "v"}, {"generation", 2}});
  ASSERT_TRUE(census["result"].is_object()) << census;
  ASSERT_EQ(census["result"]["activeRemoteTiers"].size(), 1u) << census;
  EXPECT_EQ(census["result"]["activeRemoteTiers"][0]["tier"], "high");
  EXPECT_EQ(census["result"]["activeEncoders"], 2);
  // Closing input ends this engine as in the other tests, expecting status 0.
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
}

}  // namespace
