// Admission arithmetic against a fake clock: limits, cool-down, retry window, history
// eviction and the generation watermarks, plus the strict readers of peer.create.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "json/parse.hpp"
#include "publish/admission.hpp"
#include "publish/commands.hpp"
#include "publish/local_address.hpp"

namespace {

using publish::AdmissionBook;
using publish::Create;
using publish::Occupancy;
using publish::TimePoint;
using std::chrono::milliseconds;

// Every test time is an offset from this fixed point an hour into the TimePoint clock, so no real
// clock is read.
const TimePoint kStart{std::chrono::hours(1)};

// Only clientId and generation are set; every other field of the request keeps its default.
Create create(std::string client, uint64_t generation) {
  Create c;
  c.client_id = std::move(client);
  c.generation = generation;
  return c;
}

// Seats held by the given clients.
Occupancy seats(std::set<std::string> held) {
  // The count is taken before held is moved into the lambda, so it is read from the set while it
  // still holds the clients.
  const size_t count = held.size();
  return {[held = std::move(held)](const std::string& id) { return held.contains(id); }, count};
}

// The response text of one admission: "admitted", the ignored reason (with retryAfterMs),
// or "error: ...".
std::string outcome(AdmissionBook& book, const Create& c, TimePoint now,
                    const Occupancy& occupancy = seats({}), std::set<publish::Tier> tiers = {}) {
  // admit returns an error, or an empty optional for an admission, or the ignore response. For
  // example, a cooldown becomes "peerCooldown 2000".
  auto result = book.admit(c, tiers, occupancy, now);
  if (!result) return "error: " + result.error();
  if (!*result) return "admitted";
  std::string text = (**result)["reason"].get<std::string>();
  if ((*result)->contains("retryAfterMs")) {
    text += " " + std::to_string((**result)["retryAfterMs"].get<int64_t>());
  }
  return text;
}

TEST(Admission, RefusalsBeforeTheHistory) {
  struct Case {
    const char* name;
    Create request;
    std::string expected;
  };
  Create whip_relay = create("local-whip", 1);
  whip_relay.whip = true;
  whip_relay.relay_only = true;
  Create whip_stun = create("local-whip", 1);
  whip_stun.whip = true;
  whip_stun.stun_server = "stun:example.invalid:3478";
  Create low = create("viewer", 1);
  low.max_tier = publish::Tier::Low;
  Create whip_low = low;
  whip_low.whip = true;
  // The clientId must be 1 to 256 bytes: 256 is admitted and 257 refused. Generation 0 is refused.
  // A Low maxTier is refused when the tier set is empty, but not for whip.
  const Case cases[] = {
      {"whip with relay-only", whip_relay,
       "error: WHIP probe requires local ICE and no input data lane"},
      {"whip with a STUN server", whip_stun,
       "error: WHIP probe requires local ICE and no input data lane"},
      {"empty clientId", create("", 1), "error: explicit peer identity/generation required"},
      {"257-byte clientId", create(std::string(257, 'a'), 1),
       "error: explicit peer identity/generation required"},
      {"256-byte clientId", create(std::string(256, 'a'), 1), "admitted"},
      {"generation 0", create("viewer", 0), "error: explicit peer identity/generation required"},
      {"unconfigured low tier", low, "error: requested remote tier is unavailable"},
      {"whip ignores maxTier", whip_low, "admitted"},
  };
  for (const Case& c : cases) {
    // A fresh book for each case, so no earlier case's history affects it.
    AdmissionBook book;
    EXPECT_EQ(outcome(book, c.request, kStart), c.expected) << c.name;
  }
  AdmissionBook book;
  // The same Low request is admitted once Low is among the configured tiers.
  EXPECT_EQ(outcome(book, low, kStart, seats({}), {publish::Tier::Low}), "admitted");
}

TEST(Admission, EightSeatsAndReplacement) {
  AdmissionBook book;
  std::set<std::string> held;
  // held grows only after each admission, so the i-th request sees i seats taken and the ninth
  // sees all eight.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "viewer-" + std::to_string(i);
    ASSERT_EQ(outcome(book, create(id, 1), kStart, seats(held)), "admitted");
    held.insert(id);
  }
  // A new client beyond eight seats is an error, not an ignored request.
  EXPECT_EQ(outcome(book, create("ninth", 1), kStart, seats(held)),
            "error: native peer resource limit reached");
  // One of the eight with a newer generation replaces itself.
  EXPECT_EQ(outcome(book, create("viewer-3", 2), kStart, seats(held)), "admitted");
  // A repeat at generation 2 is ignored because it is not above the recorded 2; the lower 1 is
  // ignored too.
  EXPECT_EQ(outcome(book, create("viewer-3", 2), kStart, seats(held)), "stalePeerGeneration");
  EXPECT_EQ(outcome(book, create("viewer-3", 1), kStart, seats(held)), "stalePeerGeneration");
}

TEST(Admission, CooldownAndRetryWindowAfterFailureCloses) {
  // Each step: milliseconds since the start, the request's generation, a failure close of
  // the client before the request (or not), and the outcome.
  struct Step {
    int64_t at_ms;
    uint64_t generation;
    bool failure_close_before;
    std::string expected;
  };
  // Ignored requests record nothing: generation 3 is refused at 1000 ms and then admitted at 3000.
  // Failure at 1000 gives 2000 ms of cooldown, so 2999 leaves 1 ms. Re-admissions at 3000 and 5600
  // reach the limit. At 33001 the 3000 entry is 30001 ms old and leaves the 30 s window. The
  // admission at 33001 then counts, so 33002 is refused again.
  const Step steps[] = {
      {0, 1, false, "admitted"},
      {100, 2, false, "admitted"},  // never failure-closed: never limited
      {1000, 3, true, "peerCooldown 2000"},
      {2999, 3, false, "peerCooldown 1"},
      {3000, 3, false, "admitted"},  // first re-admission
      {3500, 4, true, "peerCooldown 2000"},
      {5600, 4, false, "admitted"},  // second re-admission within 30 s
      {8000, 5, true, "peerCooldown 2000"},
      {10000, 5, false, "peerRetryLimit"},  // re-admissions at 3.0 s and 5.6 s
      {20000, 5, false, "peerRetryLimit"},
      {33001, 5, false, "admitted"},  // the first attempt (3.0 s) left the window
      {33002, 6, false, "peerRetryLimit"},
  };
  // One book for all steps, so failures and re-admissions accumulate across them.
  AdmissionBook book;
  for (const Step& step : steps) {
    const TimePoint now = kStart + milliseconds(step.at_ms);
    // The failure is marked at the same instant as the request, so the full 2000 ms cooldown
    // remains.
    if (step.failure_close_before) book.mark_failure("viewer", now);
    EXPECT_EQ(outcome(book, create("viewer", step.generation), now), step.expected)
        << "at " << step.at_ms << " ms";
  }
}

// Only these four exact names count as failure closes; a prefix such as "rtxQueue" and the
// ordinary close reasons do not.
TEST(Admission, FailureReasonsAreTheFourLimits) {
  for (const char* reason :
       {"rtxQueueLimit", "pacingQueueLimit", "tierSwitchTimeout", "insufficientBandwidth"}) {
    EXPECT_TRUE(publish::is_failure_reason(reason)) << reason;
  }
  for (const char* reason : {"requested", "replaced", "transportClosed", "negotiationFailed",
                             "publicationStopped", "peerPipelineError", "rtxQueue"}) {
    EXPECT_FALSE(publish::is_failure_reason(reason)) << reason;
  }
}

// 128 entries: "client-000" ... "client-127" with generation 10 + index, except that
// "client-005" has generation 3 and "client-006" generation 3 too (the tie goes to the
// first in clientId order).
AdmissionBook full_history(TimePoint now) {
  AdmissionBook book;
  // All 128 are admitted at one instant with no failures or seats, so the next new client has to
  // evict one of them.
  for (int i = 0; i < 128; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "client-%03d", i);
    // Two entries share the lowest generation 3, so the clientId order decides which is evicted
    // first.
    const uint64_t generation = (i == 5 || i == 6) ? 3 : 10 + i;
    EXPECT_EQ(outcome(book, create(id, generation), now), "admitted");
  }
  return book;
}

TEST(Admission, FullHistoryEvictsTheLowestEvictableGeneration) {
  AdmissionBook book = full_history(kStart);
  // The newcomer evicts client-005, which ties with client-006 at generation 3 and comes first in
  // clientId order.
  EXPECT_EQ(outcome(book, create("newcomer", 50), kStart), "admitted");
  EXPECT_FALSE(book.has("client-005"));
  EXPECT_TRUE(book.has("client-006"));
  // Index 0 is raised to the evicted generation 3, and the WHIP watermark at index 1 stays 0.
  EXPECT_EQ(book.retired()[0], 3u);
  EXPECT_EQ(book.retired()[1], 0u);
  // The evicted client comes back only above the watermark; it is ignored before anything
  // else is considered, so the full history is not touched.
  EXPECT_EQ(outcome(book, create("client-005", 3), kStart), "retiredPeerGeneration");
  // A client never seen is also ignored when its generation 2 is not above the watermark 3.
  EXPECT_EQ(outcome(book, create("someone-else", 2), kStart), "retiredPeerGeneration");
  // Generation 4 is above 3, so it is admitted. It evicts client-006, the next lowest at 3, and
  // the watermark stays 3.
  EXPECT_EQ(outcome(book, create("client-005", 4), kStart), "admitted");
  EXPECT_FALSE(book.has("client-006"));  // evicted in turn for client-005
  EXPECT_EQ(book.retired()[0], 3u);
}

TEST(Admission, EvictionSkipsSeatedAndRecentlyFailedClients) {
  AdmissionBook book = full_history(kStart);
  // client-005 holds a seat; client-006 failed 30 s ago (not more): neither is evictable.
  book.mark_failure("client-006", kStart);
  const TimePoint now = kStart + std::chrono::seconds(30);
  // With client-005 seated and client-006 protected, the lowest evictable entry is client-000 at
  // generation 10, which raises the watermark to 10.
  EXPECT_EQ(outcome(book, create("newcomer", 50), now, seats({"client-005"})), "admitted");
  EXPECT_TRUE(book.has("client-005"));
  EXPECT_TRUE(book.has("client-006"));
  EXPECT_FALSE(book.has("client-000"));  // generation 10, the lowest left
  EXPECT_EQ(book.retired()[0], 10u);
  // A failure more than 30 s old no longer protects it.
  const TimePoint later = kStart + std::chrono::seconds(30) + milliseconds(1);
  // At 30 s plus 1 ms the failure no longer protects client-006, and as the lowest evictable
  // generation it goes.
  EXPECT_EQ(outcome(book, create("second", 50), later, seats({"client-005"})), "admitted");
  EXPECT_FALSE(book.has("client-006"));
}

TEST(Admission, BusyHistoryAndTheWhipWatermark) {
  AdmissionBook book;
  std::set<std::string> held;
  // 127 clients at generation 5, each failed at kStart; with the WHIP probe the history holds 128.
  for (int i = 0; i < 127; ++i) {
    ASSERT_EQ(outcome(book, create("c" + std::to_string(i), 5), kStart), "admitted");
    book.mark_failure("c" + std::to_string(i), kStart);
  }
  Create whip = create(std::string(publish::kWhipClientId), 2);
  whip.whip = true;
  ASSERT_EQ(outcome(book, whip, kStart), "admitted");
  // Every entry either failed recently or, for the WHIP probe, holds a seat.
  EXPECT_EQ(outcome(book, create("newcomer", 9), kStart, seats({"local-whip"})),
            "error: native peer admission history is busy");
  // Once the probe leaves, it is the one evicted, raising the WHIP watermark only.
  EXPECT_EQ(outcome(book, create("newcomer", 9), kStart), "admitted");
  // Index 1 takes the probe's generation 2, and the ordinary watermark at index 0 stays 0.
  EXPECT_EQ(book.retired()[1], 2u);
  EXPECT_EQ(book.retired()[0], 0u);
  // The same WHIP request at generation 2 is now at the watermark and is ignored.
  EXPECT_EQ(outcome(book, whip, kStart), "retiredPeerGeneration");
  EXPECT_EQ(outcome(book, create("local-whip", 2), kStart), "admitted");  // not WHIP: index 0
}

std::string read_error(std::string_view text) {
  // The text is expected to parse; the function returns "ok" or the reader's error text.
  auto value = json::parse(text);
  EXPECT_TRUE(value);
  auto create = publish::read_create(*value);
  return create ? "ok" : create.error();
}

TEST(CreateArguments, StrictReading) {
  // Reading is strict: orderedInput is required, unknown fields are refused, generation must be
  // non-negative, localAddress must be a string, and maxTier must be high, mid or low. Each error
  // gives a line and column.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"clientId":"a","generation":1,"turnServers":[],"relayOnly":false,"orderedInput":true})",
       "ok"},
      {R"({"clientId":"a","generation":1,"turnServers":[],"relayOnly":false})",
       "missing field `orderedInput` at line 1 column 66"},
      {R"({"clientId":"a","generation":-1,"turnServers":[],"relayOnly":false,"orderedInput":true})",
       "invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {R"({"clientId":"a","generation":1,"turnServers":[],"relayOnly":false,"orderedInput":true,"x":1})",
       "unknown field `x`, expected one of `clientId`, `generation`, `stunServer`, `turnServers`, "
       "`relayOnly`, `orderedInput`, `whip`, `maxTier`, `supportSource`, `localAddress` at line 1 "
       "column 89"},
      {R"({"clientId":"a","generation":1,"turnServers":[],"relayOnly":false,"orderedInput":false,"whip":true,"localAddress":"10.0.0.1"})",
       "ok"},
      {R"({"clientId":"a","generation":1,"turnServers":[],"relayOnly":false,"orderedInput":false,"whip":true,"localAddress":[10,0,0,1]})",
       "invalid type: sequence, expected a string at line 1 column 114"},
      {R"({"clientId":"a","generation":1,"turnServers":[],"relayOnly":false,"orderedInput":true,"maxTier":"top"})",
       "unknown variant `top`, expected one of `high`, `mid`, `low` at line 1 column 101"},
      {R"([1])", "invalid type: sequence, expected struct Create at line 1 column 0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_error(text), expected) << text;
}

TEST(PeerArguments, IdentityAndBodies) {
  auto value = [](std::string_view text) { return *json::parse(text); };
  // read_peer_identity refuses a negative generation and the float 1.0, but accepts 0, which
  // admission itself refuses.
  EXPECT_EQ(publish::read_peer_identity(value(R"({"generation":1})")).error(),
            "peer clientId required");
  EXPECT_EQ(publish::read_peer_identity(value(R"({"clientId":"a","generation":-1})")).error(),
            "peer generation required");
  EXPECT_EQ(publish::read_peer_identity(value(R"({"clientId":"a","generation":1.0})")).error(),
            "peer generation required");
  EXPECT_EQ(publish::read_peer_identity(value(R"("a")")).error(), "peer clientId required");
  EXPECT_EQ(publish::read_peer_identity(value(R"({"clientId":"a","generation":0})"))->generation,
            0u);
  EXPECT_EQ(publish::read_answer_sdp(value(R"({"sdp":1})")).error(), "bounded answer SDP required");
  // The answer SDP may be at most 131072 bytes: 131073 is refused and 131072 is accepted.
  const std::string long_sdp = R"({"sdp":")" + std::string(131073, 'v') + R"("})";
  EXPECT_EQ(publish::read_answer_sdp(value(long_sdp)).error(), "bounded answer SDP required");
  const std::string longest = R"({"sdp":")" + std::string(131072, 'v') + R"("})";
  EXPECT_TRUE(publish::read_answer_sdp(value(longest)));
  EXPECT_EQ(publish::read_ice(value(R"({"ice":{"candidate":"c"}})")).error(),
            "missing field `sdpMLineIndex` at line 1 column 24");
  auto ice = publish::read_ice(value(R"({"ice":{"candidate":"c","sdpMLineIndex":1}})"));
  ASSERT_TRUE(ice);
  // A candidate without a username fragment leaves that field empty.
  EXPECT_FALSE(ice->username_fragment);
  EXPECT_EQ(publish::read_send(value(R"({"payload":{}})")).error(), "data channel label required");
  // The payload is written back as text with its keys sorted: {"b":1,"a":[2]} becomes
  // {"a":[2],"b":1}.
  EXPECT_EQ(publish::read_send(value(R"({"label":"x","payload":{"b":1,"a":[2]}})"))->text,
            R"({"a":[2],"b":1})");
  EXPECT_EQ(publish::read_tier(value(R"({"tier":"medium"})")).error(),
            "unknown variant `medium`, expected one of `high`, `mid`, `low` at line 1 column 16");
}

// The WHIP peer's extra local ICE address: only beside whip, only dotted IPv4, only an address
// one of this machine's interfaces holds (loopback always is one; 192.0.2.1 is documentation
// space no interface here holds).
TEST(WhipLocalAddress, OnlyAnAddressOfThisMachineForTheWhipPeer) {
  struct Case {
    const char* name;
    bool whip;
    std::optional<std::string> address;
    std::string expected;
  };
  // An absent address is "none" with or without whip, but a given address without whip is refused.
  // Forms that are not four plain dotted decimals are refused, including a leading zero, three
  // octets, a host name, IPv6 and empty text.
  const Case cases[] = {
      {"absent", true, std::nullopt, "none"},
      {"absent without whip", false, std::nullopt, "none"},
      {"loopback", true, "127.0.0.1", "127.0.0.1"},
      {"without whip", false, "127.0.0.1", "WHIP local address requires a WHIP peer"},
      {"another machine's", true, "192.0.2.1",
       "WHIP local address is not an address of this machine"},
      {"leading zero", true, "127.0.0.01", "WHIP local address must be a dotted IPv4 address"},
      {"three octets", true, "127.0.1", "WHIP local address must be a dotted IPv4 address"},
      {"a host name", true, "localhost", "WHIP local address must be a dotted IPv4 address"},
      {"IPv6", true, "::1", "WHIP local address must be a dotted IPv4 address"},
      {"empty", true, "", "WHIP local address must be a dotted IPv4 address"},
  };
  for (const Case& c : cases) {
    Create request = create("local-whip", 1);
    request.whip = c.whip;
    request.local_address = c.address;
    const auto address = publish::whip_local_address(request);
    // Maps the three results to text: the error, "none" for no address, or the accepted address
    // itself.
    const std::string got = !address ? address.error() : address->value_or("none");
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
