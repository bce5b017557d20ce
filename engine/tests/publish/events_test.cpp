// The publication event queue: its order, its bound and its closing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "publish/events.hpp"

namespace {

publish::Event numbered(uint64_t generation) {
  publish::Event event;
  event.client_id = "viewer";
  event.generation = generation;
  event.kind = publish::EventKind::LocalCandidate;
  return event;
}

TEST(Events, KeepsOrderAndHandsOutInBatches) {
  publish::Events events;
  for (uint64_t i = 1; i <= 5; ++i) events.post(numbered(i));
  auto first = events.take(3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].generation, 1u);
  EXPECT_EQ(first[2].generation, 3u);
  auto rest = events.take(128);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].generation, 5u);
  EXPECT_TRUE(events.take(128).empty());
  EXPECT_FALSE(events.overflowed());
}

TEST(Events, FullQueueDropsAndFlagsThroughEveryCopy) {
  publish::Events events;
  publish::Events poster = events;  // as a callback holds it
  std::thread thread([&] {
    for (uint64_t i = 1; i <= 128; ++i) poster.post(numbered(i));
  });
  thread.join();
  EXPECT_FALSE(events.overflowed());
  poster.post(numbered(129));
  EXPECT_TRUE(events.overflowed());
  auto taken = events.take(1000);
  ASSERT_EQ(taken.size(), 128u);
  EXPECT_EQ(taken.back().generation, 128u);
}

TEST(Events, ClosedQueueDropsAndFlags) {
  publish::Events events;
  events.post(numbered(1));
  events.close();
  events.post(numbered(2));
  EXPECT_TRUE(events.overflowed());
  auto taken = events.take(10);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].generation, 1u);
}

}  // namespace

// ---- viewers' data events ----

publish::Event data_event(const std::string& client_id) {
  publish::Event event;
  event.client_id = client_id;
  event.kind = publish::EventKind::DataMessage;
  return event;
}

// Data events of every peer together take at most half of the queue and one peer at most 16
// places, whatever is sent, and are dropped and counted beyond that without ever setting the
// overflow flag; the engine's own events keep the other half, and a 129th event of theirs
// still overflows. Peers post in turns, as their streaming threads would.
TEST(Events, DataEventsKeepToTheirShare) {
  struct Case {
    const char* what;
    size_t peers;
    size_t sent_each;
    size_t queued_each;
  };
  const Case cases[] = {
      {"one peer within its share", 1, 10, 10},
      {"one peer past its share", 1, 40, 16},
      {"four peers fill the data share", 4, 40, 16},
      {"eight peers flooding split the data share", 8, 40, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publish::Events events;
    std::vector<std::shared_ptr<publish::DataBudget>> budgets;
    for (size_t p = 0; p < c.peers; ++p) budgets.push_back(std::make_shared<publish::DataBudget>());
    for (size_t round = 0; round < c.sent_each; ++round) {
      for (size_t p = 0; p < c.peers; ++p) {
        events.post_data(data_event("peer" + std::to_string(p)), budgets[p]);
      }
    }
    EXPECT_FALSE(events.overflowed());
    for (const auto& budget : budgets) {
      EXPECT_EQ(budget->queued.load(), c.queued_each);
      EXPECT_EQ(budget->dropped.load(), c.sent_each - c.queued_each);
      EXPECT_EQ(budget->over_rate.load(), 0u) << "room, not rate, dropped these";
    }
    const size_t data = c.peers * c.queued_each;
    for (size_t i = data; i < publish::Events::kCapacity; ++i) events.post(numbered(i));
    EXPECT_FALSE(events.overflowed()) << "the engine's own events found no room";
    events.post(numbered(0));
    EXPECT_TRUE(events.overflowed());

    auto taken = events.take(1000);
    ASSERT_EQ(taken.size(), publish::Events::kCapacity);
    for (const auto& budget : budgets) EXPECT_EQ(budget->queued.load(), 0u);
    // Taking frees a peer's places again.
    events.post_data(data_event("peer0"), budgets[0]);
    EXPECT_EQ(budgets[0]->queued.load(), 1u);
    EXPECT_EQ(events.take(10).size(), 1u);
  }
}

TEST(Events, DataEventsOnAClosedQueueAreDroppedWithoutOverflow) {
  publish::Events events;
  auto budget = std::make_shared<publish::DataBudget>();
  events.close();
  events.post_data(data_event("viewer"), budget);
  EXPECT_FALSE(events.overflowed());
  EXPECT_EQ(budget->dropped.load(), 1u);
  EXPECT_EQ(budget->queued.load(), 0u);
  EXPECT_TRUE(events.take(10).empty());
}
