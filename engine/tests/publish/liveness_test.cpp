// The verdicts on a peer's transport, observed tick by tick on a clock the tests set by
// hand: the silence that removes a viewer gone without closing, and how a delivery failure
// waits for a sign of life before it counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "publish/liveness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Verdict = publish::Liveness::Verdict;

const Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));

struct Tick {
  std::chrono::milliseconds at;
  bool connected;
  uint64_t received;
  bool failed;
  Verdict verdict;
};

constexpr Verdict kLive = Verdict::Live;
constexpr Verdict kClosed = Verdict::TransportClosed;
constexpr Verdict kFailed = Verdict::DeliveryFailed;

TEST(Liveness, VerdictsFollowSilenceAndSignsOfLife) {
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  const Case cases[] = {
      {"connected and silent: closed at exactly 10 s, not before",
       {{0ms, true, 5, false, kLive},
        {9999ms, true, 5, false, kLive},
        {10000ms, true, 5, false, kClosed}}},
      {"every new packet restarts the wait",
       {{0ms, true, 5, false, kLive},
        {9000ms, true, 6, false, kLive},
        {18000ms, true, 6, false, kLive},
        {19000ms, true, 6, false, kClosed}}},
      {"never connected: no packets for a minute is not silence",
       {{0ms, false, 0, false, kLive}, {60000ms, false, 0, false, kLive}}},
      {"the wait starts when the transport connects, not at creation",
       {{0ms, false, 0, false, kLive},
        {30000ms, true, 0, false, kLive},
        {39000ms, true, 0, false, kLive},
        {40000ms, true, 0, false, kClosed}}},
      {"leaving connected forgets the silence so far",
       {{0ms, true, 5, false, kLive},
        {9000ms, false, 5, false, kLive},
        {12000ms, true, 5, false, kLive},
        {21000ms, true, 5, false, kLive},
        {22000ms, true, 5, false, kClosed}}},
      {"a delivery failure counts once a packet arrives after it",
       {{0ms, true, 5, false, kLive},
        {1000ms, true, 6, true, kLive},
        {1500ms, true, 6, true, kLive},
        {2000ms, true, 7, true, kFailed}}},
      {"a delivery failure on a silent transport becomes its closing",
       {{0ms, true, 5, false, kLive},
        {1000ms, true, 5, true, kLive},
        {9000ms, true, 5, true, kLive},
        {10000ms, true, 5, true, kClosed}}},
      {"a delivery failure without a connected transport counts at once",
       {{0ms, false, 0, true, kFailed}}},
  };
  for (const Case& c : cases) {
    publish::Liveness liveness;
    for (const Tick& tick : c.ticks) {
      EXPECT_EQ(liveness.observe(tick.connected, tick.received, tick.failed, t0 + tick.at),
                tick.verdict)
          << c.name << " at " << tick.at.count() << " ms";
    }
  }
}

}  // namespace
