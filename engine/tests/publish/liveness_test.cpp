// The silence that removes a viewer gone without closing, observed tick by tick on a clock
// the tests set by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "publish/liveness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each tick's time is t0 plus its offset, so every case depends only on the offsets and not on
// where the steady clock starts.
const Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));

// One call to silent(): the transport's state, the running total of packets received so far, and
// the answer expected back.
struct Tick {
  std::chrono::milliseconds at;
  bool connected;
  // A total that differs from the last call counts as a packet arriving. In the second case, 5
  // becoming 6 at 9000 ms restarts the wait, so closing comes at 19000 ms, not 10000 ms.
  uint64_t received;
  bool silent;
};

// True from silent() means the transport is to be closed.
constexpr bool kLive = false;
constexpr bool kClosed = true;

TEST(Liveness, SilenceWhileConnectedClosesTheTransport) {
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  const Case cases[] = {
      {"connected and silent: closed at exactly 10 s, not before",
       {{0ms, true, 5, kLive}, {9999ms, true, 5, kLive}, {10000ms, true, 5, kClosed}}},
      {"every new packet restarts the wait",
       {{0ms, true, 5, kLive},
        {9000ms, true, 6, kLive},
        {18000ms, true, 6, kLive},
        {19000ms, true, 6, kClosed}}},
      {"never connected: no packets for a minute is not silence",
       {{0ms, false, 0, kLive}, {60000ms, false, 0, kLive}}},
      {"the wait starts when the transport connects, not at creation",
       {{0ms, false, 0, kLive},
        {30000ms, true, 0, kLive},
        {39000ms, true, 0, kLive},
        {40000ms, true, 0, kClosed}}},
      {"leaving connected forgets the silence so far",
       {{0ms, true, 5, kLive},
        {9000ms, false, 5, kLive},
        {12000ms, true, 5, kLive},
        {21000ms, true, 5, kLive},
        {22000ms, true, 5, kClosed}}},
  };
  for (const Case& c : cases) {
    // A fresh Liveness for each case, so no silence carries over from the case before.
    publish::Liveness liveness;
    for (const Tick& tick : c.ticks) {
      EXPECT_EQ(liveness.silent(tick.connected, tick.received, t0 + tick.at), tick.silent)
          << c.name << " at " << tick.at.count() << " ms";
    }
  }
}

}  // namespace
