// The input pool on a real GL pipeline: refusals with their exact texts, generation rules,
// early ICE, negotiation in both directions with a real webrtcbin camera, the freeze
// budget, bus-error isolation and closing.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera.hpp"
#include "json/parse.hpp"
#include "offers.hpp"
#include "pool/pool.hpp"
#include "support.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Direct WebRTC transport with no TURN servers and relaying not forced. Every test input starts
// from this configuration.
Json webrtc_transport() {
  return {{"kind", "webrtc"}, {"turnServers", Json::array()}, {"relayOnly", false}};
}

// Arguments of a valid input.open: a 50 ms jitter buffer and a 2000 ms freeze budget, both inside
// the bounds the refusal and bound tests probe, for a continuous input.
Json open_args(const std::string& source, uint64_t generation) {
  return {{"sourceId", source},   {"generation", generation},
          {"jitterBufferMs", 50}, {"freezeThresholdMs", 2000},
          {"continuous", true},   {"transport", webrtc_transport()}};
}

// The sourceId and generation pair by which input.close and input.offer address an input.
Json key(const std::string& source, uint64_t generation) {
  return {{"sourceId", source}, {"generation", generation}};
}

// Each test gets a fresh GL pipeline and a pool built on it. Members are initialised in
// declaration order, so pipeline and held_at exist before pool is built with them.
class PoolTest : public ::testing::Test {
 protected:
  // GStreamer is initialised once for the suite, before any fixture builds its pipeline.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  // Closing every input is itself checked after each test, and the pipeline goes to NULL only
  // afterwards.
  void TearDown() override {
    EXPECT_TRUE(pool.close_all());
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }

  // Runs a command whose data is given as JSON text, as the control channel reads it.
  std::expected<Json, std::string> run(std::string_view name, const std::string& text) {
    // Text goes through json::parse first, as on the control channel. Text that does not parse
    // comes back as an error and never reaches the pool.
    auto value = json::parse(text);
    if (!value) return std::unexpected("test data did not parse: " + value.error().to_string());
    return pool.command(name, *value);
  }
  // Serialises the JSON and takes the text path, so both overloads are parsed the same way.
  std::expected<Json, std::string> run(std::string_view name, const Json& args) {
    return run(name, args.dump());
  }
  // On failure, records a test failure naming the command and its error, then returns null JSON so
  // the test can go on.
  Json ok(std::string_view name, const Json& args) {
    auto result = run(name, args);
    EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error());
    return result ? *result : Json();
  }
  // Searches the full status list, recovery details included, for the source. Returns null when
  // the source is not listed, for example after it was closed.
  Json status_of(const std::string& source) {
    for (const Json& entry : ok("input.status", Json{{"includeRecovery", true}})) {
      if (entry["sourceId"] == source) return entry;
    }
    return nullptr;
  }
  // Direct children of the pipeline. Tests use this count to show that refused or closed inputs
  // leave no elements behind.
  int children() const { return static_cast<int>(GST_BIN_NUMCHILDREN(GST_BIN(pipeline.get()))); }

  // Ticks until an event matches, keeping every event seen; the matching event or null.
  Json tick_until(const std::function<bool(const Json&)>& wanted,
                  std::chrono::milliseconds deadline = 20s) {
    // Every event of every tick is kept in events, including those after the match in the same
    // tick. Only the first match is returned; null means the deadline passed.
    Json found;
    support::wait_for(
        [&] {
          for (Json& event : pool.tick()) {
            events.push_back(event);
            if (found.is_null() && wanted(event)) found = event;
          }
          return !found.is_null();
        },
        deadline);
    return found;
  }
  // Predicate for tick_until that matches on the event name alone.
  static std::function<bool(const Json&)> named(const std::string& name) {
    return [name](const Json& event) { return event["event"] == name; };
  }

  // While held_at is empty the pool's clock follows Clock::now(). Setting it freezes the pool's
  // time, so frame ages can be set exactly.
  gst::Ref<GstElement> pipeline = support::gl_pipeline();
  // The pool's clock runs with the machine's unless a test holds it at an instant.
  std::optional<input::Clock::time_point> held_at;
  // The pool shares the fixture's pipeline on the software GL media path. The lambda reads held_at
  // again on each call, so a test can hold the clock after the pool is built.
  pool::Pool pool{pipeline, scene::MediaPath::SoftwareGl,
                  [this] { return held_at ? *held_at : input::Clock::now(); }};
  // Events collected by tick_until and the relay loops, in the order the pool returned them.
  std::vector<Json> events;
};

// ---- refusals ----

TEST_F(PoolTest, RefusalsCarryTheirExactTexts) {
  // cam at generation 1 is opened first, so the cases for a second open, stale generations and the
  // size bounds have a live input to hit.
  ASSERT_TRUE(run("input.open", open_args("cam", 1)));
  struct Case {
    const char* what;
    const char* command;
    std::string args;
    std::string error;
  };
  // Valid arguments for a different source with one field replaced, so each case fails for that
  // field alone.
  auto open_with = [](const char* field, Json value) {
    Json args = open_args("other", 1);
    args[field] = std::move(value);
    return args.dump();
  };
  auto transport_with = [](Json transport) {
    Json args = open_args("other", 1);
    args["transport"] = std::move(transport);
    return args.dump();
  };
  // Vessor transport fields that are otherwise valid; vessor_with changes one of them per case.
  Json vessor = {{"kind", "vessor"},
                 {"host", "10.99.0.2"},
                 {"port", 8443},
                 {"streamId", "front"},
                 {"localAddresses", Json::array()}};
  auto vessor_with = [&](const char* field, Json value) {
    Json transport = vessor;
    transport[field] = std::move(value);
    return transport_with(transport);
  };
  Json relay = webrtc_transport();
  relay["relayOnly"] = true;
  Json bad_turn = webrtc_transport();
  bad_turn["turnServers"] = {"not a turn url"};
  // One byte over each size bound: 204801 against the 204800 SDP bound and 8193 against the 8192
  // candidate bound, both shown passing in BoundsThemselvesAreAccepted.
  const std::string big_sdp(204801, 'v');
  const std::string big_candidate(8193, 'c');
  // Expected texts quote the exact line and column where reading stopped. nlohmann::json dumps
  // keys in sorted order, so changing a value's length or a field name in a dumped case shifts
  // those columns.
  const Case cases[] = {
      {"unknown command", "input.bogus", "{}", "unknown native input command"},
      {"missing field", "input.open", R"({"sourceId":"x","generation":1})",
       "missing field `jitterBufferMs` at line 1 column 31"},
      {"unknown field", "input.close", R"({"sourceId":"x","generation":1,"extra":1})",
       "unknown field `extra`, expected `sourceId` or `generation` at line 1 column 38"},
      {"unknown transport", "input.open",
       R"({"sourceId":"x","generation":1,"jitterBufferMs":0,"freezeThresholdMs":2000,)"
       R"("transport":{"kind":"smoke"}})",
       "unknown variant `smoke`, expected `webrtc` or `vessor` at line 1 column 102"},
      {"empty sourceId", "input.open", open_with("sourceId", ""),
       "invalid native input configuration"},
      {"sourceId of 1025 bytes", "input.open", open_with("sourceId", std::string(1025, 's')),
       "invalid native input configuration"},
      {"generation 0", "input.open", open_with("generation", 0),
       "invalid native input configuration"},
      {"jitter buffer 251 ms", "input.open", open_with("jitterBufferMs", 251),
       "invalid native input configuration"},
      {"freeze budget 1999 ms", "input.open", open_with("freezeThresholdMs", 1999),
       "invalid native input configuration"},
      {"freeze budget 20001 ms", "input.open", open_with("freezeThresholdMs", 20001),
       "invalid native input configuration"},
      {"open source", "input.open", open_args("cam", 2).dump(),
       "native input already active or generation retired"},
      {"vessor port 0", "input.open", vessor_with("port", 0),
       "Vessor input requires explicit endpoint and producer"},
      {"vessor without stream", "input.open", vessor_with("streamId", ""),
       "Vessor input requires explicit endpoint and producer"},
      {"vessor host with a leading zero", "input.open", vessor_with("host", "10.99.0.02"),
       "invalid IPv4 address syntax at line 1 column 130"},
      {"vessor local address with a leading zero", "input.open",
       vessor_with("localAddresses", Json::array({"010.99.0.1"})),
       "invalid IPv4 address syntax at line 1 column 176"},
      {"relay without TURN", "input.open", transport_with(relay),
       "relay-only input requires TURN configuration"},
      {"TURN refused", "input.open", transport_with(bad_turn), "input TURN configuration rejected"},
      {"SDP over bound", "input.description",
       Json{{"sourceId", "cam"}, {"generation", 1}, {"type", "offer"}, {"sdp", big_sdp}}.dump(),
       "input SDP exceeds bound"},
      {"SDP of a stale generation", "input.description",
       Json{{"sourceId", "cam"}, {"generation", 2}, {"type", "offer"}, {"sdp", ""}}.dump(),
       "input generation is stale or unavailable"},
      {"pranswer", "input.description",
       Json{{"sourceId", "cam"}, {"generation", 1}, {"type", "pranswer"}, {"sdp", "v=0"}}.dump(),
       "input description must be offer or answer"},
      {"candidate over bound", "input.ice",
       Json{{"sourceId", "cam"}, {"generation", 1}, {"index", 0}, {"candidate", big_candidate}}
           .dump(),
       "input ICE exceeds bound"},
      {"candidate of an unknown source", "input.ice",
       Json{{"sourceId", "nope"}, {"generation", 1}, {"index", 0}, {"candidate", "c"}}.dump(),
       "input generation is stale or unavailable"},
      {"offer of a stale generation", "input.offer", key("cam", 3).dump(),
       "input generation is stale or unavailable"},
      {"status flag of a wrong type", "input.status", R"({"includeRecovery":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 20"},
  };
  // Counted after cam opened, so the comparison after the loop shows only what the refused cases
  // added.
  const int before = children();
  for (const Case& c : cases) {
    auto result = run(c.command, c.args);
    // ASSERT stops at the first case that unexpectedly succeeds, since a success could open an
    // input and change the counts checked below.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  // Inputs refused while being prepared leave nothing in the pipeline and are not listed.
  EXPECT_EQ(children(), before);
  // After all the refusals, only cam is listed and active.
  EXPECT_EQ(ok("input.status", nullptr).size(), 1u);
  EXPECT_EQ(ok("input.diagnostics", nullptr)["activeInputs"], 1);
}

// Each bound value opens and then closes its own input. The generation rises each time because a
// closed generation is retired and cannot be opened again.
TEST_F(PoolTest, BoundsThemselvesAreAccepted) {
  struct Case {
    const char* field;
    Json value;
  };
  const Case cases[] = {{"freezeThresholdMs", 2000},
                        {"freezeThresholdMs", 20000},
                        {"jitterBufferMs", 250},
                        {"sourceId", std::string(1024, 's')}};
  uint64_t generation = 1;
  for (const Case& c : cases) {
    Json args = open_args("bound", generation);
    args[c.field] = c.value;
    auto opened = run("input.open", args);
    ASSERT_TRUE(opened) << c.field << ": " << opened.error();
    // pool.close takes the sourceId alone; for the last case that is the 1024-byte id, the largest
    // accepted.
    ASSERT_TRUE(pool.close(args["sourceId"]));
    ++generation;
  }
  // Exactly the bounds of SDP and candidate sizes pass the size checks.
  ASSERT_TRUE(run("input.open", open_args("cam", 1)));
  // Minimal SDP headers followed by a padding attribute. Padding of 204800 minus the header length
  // minus 2 leaves room for the final CRLF, so the text is exactly 204800 bytes.
  std::string text = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=x-pad:";
  text += std::string(204800 - text.size() - 2, 'p') + "\r\n";
  ASSERT_EQ(text.size(), 204800u);
  Json sdp = {{"sourceId", "cam"}, {"generation", 1}, {"type", "offer"}, {"sdp", text}};
  EXPECT_EQ(ok("input.description", sdp), Json({{"accepted", true}}));
  // 8192 bytes, the candidate bound itself; 8193 is refused in the refusals test.
  Json candidate = {{"sourceId", "cam"}, {"generation", 1}, {"index", 0}};
  candidate["candidate"] = std::string(8192, 'c');
  EXPECT_EQ(ok("input.ice", candidate), Json({{"accepted", true}}));
}

// ---- generations ----

TEST_F(PoolTest, GenerationsAreRetiredOnClose) {
  // Children before the open, to show that closing removes everything the open added.
  const int empty = children();
  EXPECT_EQ(ok("input.open", open_args("cam", 5)),
            Json({{"opened", true}, {"sourceId", "cam"}, {"generation", 5}}));
  // The first input opened takes number 101.
  auto named =
      gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "vessor101"));
  // The adopted reference is empty when the pipeline holds no element of that name.
  EXPECT_TRUE(named);
  EXPECT_TRUE(pool.slots()->slots.contains("cam"));

  // A close of another generation changes nothing.
  EXPECT_EQ(ok("input.close", key("cam", 4)), Json({{"closed", true}}));
  // Generation 4 is not the open one, so cam stays at 5 even though the close answered closed.
  EXPECT_EQ(status_of("cam")["generation"], 5);
  EXPECT_EQ(ok("input.close", key("cam", 5)), Json({{"closed", true}}));
  // A closed input leaves the status list, the slot table and the pipeline.
  EXPECT_TRUE(status_of("cam").is_null());
  EXPECT_FALSE(pool.slots()->slots.contains("cam"));
  EXPECT_EQ(children(), empty);
  // Closing again, or closing what never was, still answers closed.
  EXPECT_EQ(ok("input.close", key("cam", 5)), Json({{"closed", true}}));

  // 3 is below and 5 equals the retired generation, and both are refused. Generation 6 is accepted
  // just after.
  for (uint64_t generation : {3, 5}) {
    auto reopened = run("input.open", open_args("cam", generation));
    ASSERT_FALSE(reopened) << generation;
    EXPECT_EQ(reopened.error(), "native input already active or generation retired");
  }
  EXPECT_TRUE(run("input.open", open_args("cam", 6)));
  EXPECT_EQ(status_of("cam")["generation"], 6);
  // The refused and the reopened input each used a number of their own.
  auto reopened =
      gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "vessor102"));
  EXPECT_TRUE(reopened);
}

// ---- early ICE ----

TEST_F(PoolTest, EarlyCandidatesQueueUpToTheirBoundAndFlushWithTheRemoteDescription) {
  // The camera and the pool's pipeline both play before any negotiation starts.
  pool_test::Camera camera;
  camera.play();
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(run("input.open", open_args("cam", 1)));
  Json candidate = {{"sourceId", "cam"}, {"generation", 1}, {"index", 0}};
  // 64 host candidates with distinct ports are sent before any remote description exists, and all
  // of them are accepted.
  for (int i = 0; i < 64; ++i) {
    candidate["candidate"] = "candidate:" + std::to_string(i) + " 1 UDP 1 10.99.0.9 " +
                             std::to_string(20000 + i) + " typ host";
    ASSERT_TRUE(run("input.ice", candidate)) << i;
  }
  // The next candidate, reusing the 64th text, overflows the queue.
  auto refused = run("input.ice", candidate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "early input ICE queue exceeded");

  // The camera's offer becomes the pool input's remote description.
  const std::string offer = camera.offer();
  ASSERT_FALSE(offer.empty());
  ok("input.description",
     Json{{"sourceId", "cam"}, {"generation", 1}, {"type", "offer"}, {"sdp", offer}});
  // Waits for the pool to report that the remote description was applied, after which candidates
  // no longer go through the queue.
  ASSERT_FALSE(tick_until(named("input.remoteDescriptionSet")).is_null());
  // Once the remote description is set, candidates are applied at once, without a queue.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(run("input.ice", candidate)) << i;
}

// ---- freeze budget ----

// A continuous input is judged by its newest frame; one that never had a frame is left to
// its negotiation, however long that takes.
TEST_F(PoolTest, ContinuousInputWithoutAnyFrameOutlivesItsBudget) {
  ASSERT_TRUE(run("input.open", open_args("cam", 1)));
  // 2500 ms is past the 2000 ms budget, yet no failure may appear, because the input never had a
  // frame.
  const Json failed = tick_until(named("input.failed"), 2500ms);
  EXPECT_TRUE(failed.is_null()) << failed.dump();
  const Json status = status_of("cam");
  EXPECT_EQ(status["failed"], false);
  EXPECT_EQ(status["hasFrame"], false);
  EXPECT_TRUE(status["frameAgeMs"].is_null());
  // A session age of at least 2000 ms shows the budget had passed without the input being failed.
  EXPECT_GE(status["sessionAgeMs"].get<uint64_t>(), 2000u);
}

// One rule for tick, status and composition: a frame exactly as old as the budget is fresh;
// a nanosecond older fails the input.
TEST_F(PoolTest, FreezeBudgetBoundaryOnThePoolsClock) {
  struct Case {
    const char* source;
    std::chrono::nanoseconds age;
    bool fresh;
  };
  const Case cases[] = {{"younger", 1999ms, true},
                        {"exactly the budget", 2000ms, true},
                        {"one nanosecond over", 2000ms + 1ns, false}};
  // Holding the clock makes every age exact: status and tick measure against the same instant the
  // frames were stamped with.
  held_at = input::Clock::now();
  for (const Case& c : cases) {
    ASSERT_TRUE(run("input.open", open_args(c.source, 1)));
    // The slot is shared with the pool, and its mutex guards last_frame_at. Each case sets it back
    // by its age, as if a frame had arrived then.
    std::shared_ptr<input::Slot> slot = pool.slots()->slots.at(c.source);
    std::lock_guard lock(slot->mutex);
    slot->last_frame_at = *held_at - c.age;
  }
  for (const Case& c : cases) {
    const Json status = status_of(c.source);
    EXPECT_EQ(status["frameWithinFreezeBudget"], c.fresh) << c.source;
    // frameAgeMs rounds down to whole milliseconds. 2000 ms + 1 ns therefore reports 2000 while
    // falling outside the budget, so the boundary is decided in nanoseconds, not by the reported
    // age.
    EXPECT_EQ(status["frameAgeMs"], std::chrono::floor<std::chrono::milliseconds>(c.age).count())
        << c.source;
  }
  // A single tick at the held instant must fail only the input whose frame is older than the
  // budget.
  std::vector<Json> failed;
  for (Json& event : pool.tick()) {
    if (event["event"] == "input.failed") failed.push_back(event["data"]);
  }
  EXPECT_EQ(failed, (std::vector<Json>{{{"sourceId", "one nanosecond over"},
                                        {"generation", 1},
                                        {"reason",
                                         "native input did not deliver fresh video within its "
                                         "freeze budget"}}}));
}

// ---- negotiation with a real camera ----

class Negotiation : public PoolTest {
 protected:
  // Relays both ways until the slot holds frames: the engine's candidates (events) to the
  // camera, the camera's candidates to the pool (commands).
  bool relay_until_frames(pool_test::Camera& camera, const std::string& source, uint64_t frames) {
    // Each round ticks the pool and forwards its input.ice events to the camera, then sends the
    // camera's new candidates as input.ice commands. It stops once the slot reports at least
    // frames frames, or after 30 s; the result says whether the count was reached.
    return support::wait_for(
        [&] {
          for (Json& event : pool.tick()) {
            if (event["event"] == "input.ice") {
              camera.add_candidate(event["data"]["index"], event["data"]["candidate"]);
            }
            // Events are moved into events once used, so event_names and later checks still see
            // them.
            events.push_back(std::move(event));
          }
          for (auto& [index, text] : camera.take_candidates()) {
            run("input.ice", Json{{"sourceId", source},
                                  {"generation", 1},
                                  {"index", index},
                                  {"candidate", text}});
          }
          return status_of(source)["frames"].get<uint64_t>() >= frames;
        },
        30s);
  }
  // Event names in arrival order, leaving out input.ice, whose count depends on gathering.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const Json& event : events) {
      if (event["event"] != "input.ice") names.push_back(event["event"]);
    }
    return names;
  }
};

TEST_F(Negotiation, ParentOfferIsAnsweredAndFramesReachTheSlot) {
  pool_test::Camera camera;
  // The pool's pipeline plays before the camera, so the input can receive as soon as it is
  // negotiated.
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  camera.play();
  ASSERT_TRUE(run("input.open", open_args("cam", 1)));
  const std::string offer = camera.offer();
  ASSERT_FALSE(offer.empty());
  // Candidates sent before the offer wait in the early queue.
  for (auto& [index, text] : camera.take_candidates()) {
    run("input.ice",
        Json{{"sourceId", "cam"}, {"generation", 1}, {"index", index}, {"candidate", text}});
  }
  ok("input.description",
     Json{{"sourceId", "cam"}, {"generation", 1}, {"type", "offer"}, {"sdp", offer}});
  // The answer arrives on a later tick as an input.description event whose data type is answer.
  Json answer = tick_until([](const Json& e) {
    return e["event"] == "input.description" && e["data"]["type"] == "answer";
  });
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(answer["type"], "event");
  EXPECT_EQ(answer["data"]["sourceId"], "cam");
  EXPECT_EQ(answer["data"]["generation"], 1);
  // Apart from candidates, only these two events precede the answer: first the remote description
  // is set, then the answer is emitted.
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"input.remoteDescriptionSet", "input.description"}));
  // accept returns an empty string when the camera has applied the engine's answer.
  EXPECT_EQ(camera.accept(answer["data"]["sdp"]), "");

  // Frames reach the slot only after both sides have exchanged candidates and ICE has connected.
  ASSERT_TRUE(relay_until_frames(camera, "cam", 5)) << status_of("cam").dump();
  // Each candidate the engine sent is tagged with mid video0.
  for (const Json& event : events) {
    if (event["event"] != "input.ice") continue;
    EXPECT_EQ(event["data"]["mid"], "video0") << event.dump();
  }
  const Json status = status_of("cam");
  EXPECT_EQ(status["hasFrame"], true);
  EXPECT_EQ(status["frameWithinFreezeBudget"], true);
  EXPECT_EQ(status["width"], 128);
  EXPECT_EQ(status["height"], 96);
  EXPECT_EQ(status["decoder"], "openh264dec");
  // Decoder and memory follow the software GL media path the fixture chose.
  EXPECT_EQ(status["memory"], "GLMemory/RGBA");
  EXPECT_EQ(status["hardwareQualified"], false);  // software decoding never qualifies
  EXPECT_EQ(status["recovery"]["rtp"]["jitterBuffers"], 1);
  EXPECT_FALSE(status["recovery"]["maxDecodedGapMs"].is_null());
}

// The answer carries the transport-wide sequence extension under the id the camera's offer
// gave it, with transport-cc feedback on what it accepts; a camera that offers no extension
// gets no feedback attribute, which would promise feedback that can never come.
TEST_F(Negotiation, AnswersCarryTheOfferedFeedbackExtension) {
  struct Case {
    const char* name;
    std::function<std::string()> offer;
    std::optional<unsigned> id;
  };
  pool_test::Camera camera;
  // The first three cases feed fixed offer texts that differ only in the extension id, or in
  // lacking the extension. The fourth uses webrtcbin's own offer, which must yield no extension in
  // the answer.
  const std::vector<Case> cases = {
      {"Chromium", [] { return pool_test::chromium_offer(3); }, 3},
      {"Chromium, another id", [] { return pool_test::chromium_offer(14); }, 14},
      {"feedback without its extension", [] { return pool_test::chromium_offer(std::nullopt); },
       std::nullopt},
      {"a webrtcbin camera", [&] { return camera.offer(); }, std::nullopt},
  };
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  camera.play();
  // Each case opens cam at a new generation, since the previous one is retired on close.
  uint64_t generation = 0;
  for (const Case& c : cases) {
    ++generation;
    const std::string offer = c.offer();
    ASSERT_FALSE(offer.empty()) << c.name;
    ASSERT_TRUE(run("input.open", open_args("cam", generation))) << c.name;
    ok("input.description",
       Json{{"sourceId", "cam"}, {"generation", generation}, {"type", "offer"}, {"sdp", offer}});
    Json answer = tick_until([](const Json& e) {
      return e["event"] == "input.description" && e["data"]["type"] == "answer";
    });
    ASSERT_FALSE(answer.is_null()) << c.name;
    const std::string sdp = answer["data"]["sdp"];
    const auto feedback = pool_test::video_feedback(sdp);
    EXPECT_TRUE(feedback.accepted) << c.name << "\n" << sdp;
    EXPECT_EQ(feedback.twcc_id, c.id) << c.name << "\n" << sdp;
    // Feedback on every payload type, and on any, is expected exactly when the offer carried the
    // extension. The nullopt case therefore checks that its transport-cc lines are dropped as
    // well.
    EXPECT_EQ(feedback.every_payload, c.id.has_value()) << c.name << "\n" << sdp;
    EXPECT_EQ(feedback.any_payload, c.id.has_value()) << c.name << "\n" << sdp;
    // Closing retires this generation so the next case can open cam at the next one.
    ok("input.close", key("cam", generation));
  }
}

TEST_F(Negotiation, EngineOfferThenFreezeFailsTheInputAndItStaysFailed) {
  pool_test::Camera camera;
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  camera.play();
  ASSERT_TRUE(run("input.open", open_args("cam", 1)));
  // This time the engine makes the offer. It arrives as an input.description event of type offer.
  ok("input.offer", key("cam", 1));
  Json offer = tick_until([](const Json& e) {
    return e["event"] == "input.description" && e["data"]["type"] == "offer";
  });
  ASSERT_FALSE(offer.is_null());
  // The offer asks for constrained-baseline H.264 only.
  const std::string offer_sdp = offer["data"]["sdp"];
  EXPECT_TRUE(offer_sdp.contains("profile-level-id=42e01f")) << offer_sdp;
  // It also numbers its packets for transport-wide feedback.
  const auto feedback = pool_test::video_feedback(offer_sdp);
  // The engine's own offer numbers the extension 1 and gives every video payload type transport-cc
  // feedback.
  EXPECT_EQ(feedback.twcc_id, 1u) << offer_sdp;
  EXPECT_TRUE(feedback.every_payload) << offer_sdp;
  // The camera's answer is handed back to the pool as input.description of type answer.
  const std::string answer = camera.answer(offer_sdp);
  ASSERT_FALSE(answer.empty());
  ok("input.description",
     Json{{"sourceId", "cam"}, {"generation", 1}, {"type", "answer"}, {"sdp", answer}});
  ASSERT_FALSE(tick_until(named("input.remoteDescriptionSet")).is_null());
  ASSERT_TRUE(relay_until_frames(camera, "cam", 5)) << status_of("cam").dump();

  // The camera stops sending: the continuous input misses its 2 s budget.
  camera.stop();
  // With the camera stopped no new frames arrive, and the 2000 ms budget from open_args lapses
  // well inside the 20 s wait.
  Json failed = tick_until(named("input.failed"), 20s);
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["data"], Json({{"sourceId", "cam"},
                                  {"generation", 1},
                                  {"reason",
                                   "native input did not deliver fresh video within its "
                                   "freeze budget"}}));
  const Json status = status_of("cam");
  EXPECT_EQ(status["failed"], true);
  EXPECT_EQ(status["hasFrame"], false);
  // A failed input no longer accepts candidates and reports its generation as stale or
  // unavailable.
  auto refused = run("input.ice", Json{{"sourceId", "cam"},
                                       {"generation", 1},
                                       {"index", 0},
                                       {"candidate", "candidate:1 1 UDP 1 10.0.0.1 1 typ host"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "input generation is stale or unavailable");
  // Nothing more is reported for a failed input.
  support::wait_for([] { return false; }, 300ms);
  EXPECT_TRUE(pool.tick().empty());
}

// A camera that also sends sound to a continuous input (which takes no sound): its audio
// is sunk, the input keeps its video, and the status says the sound is discarded. Bus errors
// are offered to the pool as the runtime does.
TEST_F(Negotiation, SoundOfferedToAContinuousInputIsDiscardedAndTheVideoGoesOn) {
  // true adds the Opus branch, so the offer carries an audio section too.
  pool_test::Camera camera(true);
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  camera.play();
  ASSERT_TRUE(run("input.open", open_args("cam", 1)));
  const std::string offer = camera.offer();
  ASSERT_TRUE(offer.contains("m=audio")) << offer;
  ok("input.description",
     Json{{"sourceId", "cam"}, {"generation", 1}, {"type", "offer"}, {"sdp", offer}});
  Json answer = tick_until([](const Json& e) {
    return e["event"] == "input.description" && e["data"]["type"] == "answer";
  });
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(camera.accept(answer["data"]["sdp"]), "");

  // The test drains the pipeline's bus itself and hands each error's source to isolate_error.
  auto bus = gst::Ref<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
  std::vector<std::string> errors;
  // Pops every queued error message, keeps its text and passes its source element to the pool.
  auto offer_bus_errors = [&] {
    while (auto message = gst::MiniRef<GstMessage>::adopt(
               gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR))) {
      GError* error = nullptr;
      gst_message_parse_error(message.get(), &error, nullptr);
      errors.push_back(error != nullptr ? error->message : "");
      g_clear_error(&error);
      pool.isolate_error(GST_MESSAGE_SRC(message.get()));
    }
  };
  const bool delivered = support::wait_for(
      [&] {
        offer_bus_errors();
        for (Json& event : pool.tick()) {
          if (event["event"] == "input.ice") {
            camera.add_candidate(event["data"]["index"], event["data"]["candidate"]);
          }
          events.push_back(std::move(event));
        }
        for (auto& [index, text] : camera.take_candidates()) {
          run("input.ice",
              Json{{"sourceId", "cam"}, {"generation", 1}, {"index", index}, {"candidate", text}});
        }
        const Json status = status_of("cam");
        // Stops early if the input fails, so the status is reported at once. Otherwise it waits
        // for 60 frames with the audio reported discarded.
        return status["failed"] == true ||
               (status["frames"].get<uint64_t>() >= 60 && status["audioDiscarded"] == true);
      },
      60s);
  // One last drain catches errors posted during the final round.
  offer_bus_errors();
  const Json status = status_of("cam");
  ASSERT_TRUE(delivered) << status.dump();
  EXPECT_TRUE(errors.empty()) << errors.front();
  for (const Json& event : events) EXPECT_NE(event["event"], "input.failed") << event.dump();
  EXPECT_EQ(status["failed"], false);
  EXPECT_EQ(status["audioDiscarded"], true);
  // No audio packets are counted, since the audio is sunk.
  EXPECT_EQ(status["audioPackets"], 0);
  EXPECT_EQ(status["hasFrame"], true);
}

// ---- pipeline errors ----

TEST_F(PoolTest, PipelineErrorsInsideAnInputFailOnlyThatInput) {
  // a takes number 101 and b 102, so b's decoder is named decoder102.
  ASSERT_TRUE(run("input.open", open_args("a", 1)));
  ASSERT_TRUE(run("input.open", open_args("b", 1)));
  auto decoder_of_b =
      gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "decoder102"));
  ASSERT_TRUE(decoder_of_b);
  // An element added directly to the pipeline, outside every input.
  auto outsider = gst::Ref<GstElement>::adopt(gst_element_factory_make("fakesink", nullptr));
  // gst_bin_add takes the extra reference, so outsider still holds its own.
  gst_bin_add(GST_BIN(pipeline.get()), GST_ELEMENT(gst_object_ref(outsider.get())));

  // Null, an element outside every input and the pipeline itself are refused; only an element
  // inside b is claimed.
  EXPECT_FALSE(pool.isolate_error(nullptr));
  EXPECT_FALSE(pool.isolate_error(GST_OBJECT(outsider.get())));
  EXPECT_FALSE(pool.isolate_error(GST_OBJECT(pipeline.get())));
  EXPECT_TRUE(pool.isolate_error(GST_OBJECT(decoder_of_b.get())));

  // The failure surfaces on a later tick, with a reason that tells a pipeline failure from a
  // missed freeze budget.
  Json failed = tick_until(named("input.failed"), 2s);
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["data"], Json({{"sourceId", "b"},
                                  {"generation", 1},
                                  {"reason", "native input media pipeline failed"}}));
  EXPECT_EQ(status_of("a")["failed"], false);
  EXPECT_EQ(status_of("b")["failed"], true);

  // The webrtcbin of input a and anything inside it also belong to a.
  auto webrtc_of_a =
      gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "vessor101"));
  EXPECT_TRUE(pool.isolate_error(GST_OBJECT(webrtc_of_a.get())));
  // A failed input stays in place until closed, then its elements leave the pipeline.
  EXPECT_EQ(ok("input.diagnostics", nullptr)["activeInputs"], 2);
  ASSERT_TRUE(pool.close_all());
  // Errors a closed input posted before it left are still its own, not the run's.
  EXPECT_TRUE(pool.isolate_error(GST_OBJECT(decoder_of_b.get())));
  EXPECT_FALSE(pool.isolate_error(GST_OBJECT(outsider.get())));
  // After close_all nothing is active, cached or decoding.
  EXPECT_EQ(ok("input.diagnostics", nullptr), Json({{"activeInputs", 0},
                                                    {"cachedInputs", 0},
                                                    {"decoderElements", 0},
                                                    {"encoderElements", Json::array()}}));
}

// Every element a closed input took out of the pipeline stays recognised for its late
// errors: the receiver, the decode bin and the audio bin of an input that takes sound.
TEST_F(PoolTest, LateErrorsOfEveryClosedElementStayTheInputs) {
  Json args = open_args("a", 1);
  args["continuous"] = false;  // inputs that are not continuous receive sound
  const int before = children();
  ASSERT_TRUE(run("input.open", args));
  // The receiver, the decode bin and the audio bin of input number 101.
  const char* names[] = {"vessor101", "decoder101", "input_audio_101"};
  std::vector<gst::Ref<GstElement>> elements;
  for (const char* name : names) {
    elements.push_back(
        gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), name)));
    ASSERT_TRUE(elements.back()) << name;
  }
  ASSERT_TRUE(run("input.close", key("a", 1)));
  // Closing takes all three out of the pipeline.
  EXPECT_EQ(children(), before);
  for (size_t i = 0; i < elements.size(); ++i) {
    // Each element is no longer inside the pipeline, yet its errors are still claimed by the
    // closed input.
    EXPECT_FALSE(
        gst_object_has_as_ancestor(GST_OBJECT(elements[i].get()), GST_OBJECT(pipeline.get())))
        << names[i];
    EXPECT_TRUE(pool.isolate_error(GST_OBJECT(elements[i].get()))) << names[i];
  }
}

}  // namespace
