// A viewer's data-event budget (its rate) and the judgement of a flood, on hand-set times.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "publish/data_budget.hpp"

namespace {

using namespace std::chrono_literals;
using publish::BudgetTime;

const BudgetTime kStart = BudgetTime() + 1000s;

// Messages arriving in bursts: `count` at `at` after the start.
struct Burst {
  std::chrono::milliseconds at;
  int count;
};

TEST(DataBudget, PaysForASecondOfMessagesAtOnceAndRefillsAtTheRate) {
  struct Case {
    const char* what;
    std::vector<Burst> bursts;
    uint64_t paid;
  };
  const Case cases[] = {
      {"a second's worth at once", {{0ms, 250}}, 250},
      {"one past the burst", {{0ms, 251}}, 250},
      {"refilled for the time passed", {{0ms, 250}, {400ms, 150}}, 350},
      {"refilled no further than the burst", {{0ms, 1}, {10s, 300}}, 251},
      {"steady at the rate",
       [] {
         std::vector<Burst> steady;
         for (int i = 0; i < 50; ++i) steady.push_back({i * 100ms, 25});
         return steady;
       }(),
       1250},
      {"steady twice the rate",
       [] {
         std::vector<Burst> steady;
         for (int i = 0; i < 50; ++i) steady.push_back({i * 100ms, 50});
         return steady;
       }(),
       250 + 49 * 25},
      // A clock read on another thread may be a little behind: no refill, no harm.
      {"a reading behind the last", {{100ms, 250}, {50ms, 1}, {100ms, 1}}, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publish::DataBudget budget;
    uint64_t paid = 0;
    uint64_t sent = 0;
    for (const Burst& burst : c.bursts) {
      for (int i = 0; i < burst.count; ++i, ++sent) paid += budget.spend(kStart + burst.at);
    }
    EXPECT_EQ(paid, c.paid);
    EXPECT_EQ(budget.over_rate.load(), sent - c.paid);
    EXPECT_EQ(budget.dropped.load(), sent - c.paid);
  }
}

// The main loop reads the over-rate count at its ticks: excess seen again and again, with no
// pause of a second, for 3 s closes the peer; a single burst or a paused flood does not.
TEST(FloodWatch, ClosesOnlyASustainedExcess) {
  struct Reading {
    std::chrono::milliseconds at;
    uint64_t over_rate;
  };
  struct Case {
    const char* what;
    std::vector<Reading> readings;
    std::optional<std::chrono::milliseconds> flooded_at;
  };
  auto every = [](std::chrono::milliseconds step, std::chrono::milliseconds until, bool growing) {
    std::vector<Reading> readings;
    uint64_t count = 0;
    for (auto at = 0ms; at <= until; at += step) readings.push_back({at, growing ? ++count : 0});
    return readings;
  };
  const Case cases[] = {
      {"no excess", every(100ms, 10s, false), std::nullopt},
      {"excess at every tick", every(10ms, 5s, true), 3000ms},
      {"excess with pauses under a second",
       {{0ms, 5}, {450ms, 5}, {900ms, 9}, {1800ms, 12}, {2700ms, 13}, {2999ms, 13}, {3000ms, 13}},
       3000ms},
      {"a single burst", {{0ms, 500}, {1s, 500}, {5s, 500}, {10s, 500}}, std::nullopt},
      {"a pause of a second starts over",
       {{0ms, 1},
        {500ms, 2},
        {1000ms, 3},
        {2000ms, 3},
        {2100ms, 4},
        {3000ms, 5},
        {3900ms, 6},
        {4800ms, 7},
        {5099ms, 8},
        {5100ms, 9}},
       5100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publish::FloodWatch watch;
    std::optional<std::chrono::milliseconds> flooded_at;
    for (const Reading& r : c.readings) {
      if (watch.flooded(r.over_rate, kStart + r.at) && !flooded_at) flooded_at = r.at;
    }
    EXPECT_EQ(flooded_at, c.flooded_at);
  }
}

}  // namespace
