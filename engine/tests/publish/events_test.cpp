// The publication event queue: its order, its bound and its closing.
#include <gtest/gtest.h>

#include <thread>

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
