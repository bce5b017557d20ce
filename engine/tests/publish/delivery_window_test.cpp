// The delivery window's trimming, the conditions for a snapshot and the rates it reports,
// on a clock the tests set by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "publish/delivery_window.hpp"
#include "publish/tier_policy.hpp"

namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kSecond = 1'000'000'000;

const Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));

// `count` received packets of `size` bytes sent evenly over `local_span` ns from `start`
// and arriving evenly over `remote_span` ns.
void fill(publish::DeliveryWindow& window, int count, uint64_t local_span, uint64_t remote_span,
          Clock::time_point now, uint64_t start = 10 * kSecond, uint32_t size = 1000) {
  for (int i = 0; i < count; ++i) {
    const uint64_t local = start + local_span * i / (count - 1);
    const uint64_t remote = 50 * kSecond + remote_span * i / (count - 1);
    window.record(local, static_cast<uint32_t>(i), size, remote, now);
  }
}

TEST(DeliveryWindow, SnapshotNeedsEnoughSamplesAndSpans) {
  struct Case {
    const char* name;
    int count;
    uint64_t local_span;
    uint64_t remote_span;
    bool expected;
  };
  const Case cases[] = {
      {"15 samples over 3 s", 15, 3 * kSecond, 3 * kSecond, false},
      {"16 samples over exactly 1 s", 16, kSecond, kSecond, true},
      {"16 samples over 1 s less 1 ns of local time", 16, kSecond - 1, kSecond, false},
      {"16 samples over 1 s less 1 ns of remote time", 16, kSecond, kSecond - 1, false},
      {"2048 samples over 2 s", 2048, 2 * kSecond, 2 * kSecond, true},
  };
  for (const auto& c : cases) {
    publish::DeliveryWindow window;
    fill(window, c.count, c.local_span, c.remote_span, t0);
    EXPECT_EQ(window.snapshot(t0).has_value(), c.expected) << c.name;
  }
}

TEST(DeliveryWindow, EmptyWindowHasNoSnapshot) {
  publish::DeliveryWindow window;
  EXPECT_FALSE(window.snapshot(t0));
  EXPECT_EQ(window.size(), 0u);
}

TEST(DeliveryWindow, AllLostHasNoSnapshot) {
  publish::DeliveryWindow window;
  for (uint32_t i = 0; i < 20; ++i) window.record(i * kSecond / 10, i, 1000, std::nullopt, t0);
  EXPECT_EQ(window.size(), 20u);
  EXPECT_FALSE(window.snapshot(t0));
}

TEST(DeliveryWindow, SnapshotGoesStaleOneSecondAfterTheLastAdvance) {
  publish::DeliveryWindow window;
  fill(window, 16, kSecond, kSecond, t0);
  EXPECT_TRUE(window.snapshot(t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(window.snapshot(t0 + std::chrono::seconds(1) + nanoseconds(1)));

  // A report that only completes an older packet does not advance the window.
  window.record(10 * kSecond, 0, 1000, 50 * kSecond, t0 + std::chrono::seconds(5));
  EXPECT_FALSE(window.snapshot(t0 + std::chrono::seconds(5)));
  // A newer packet does, even when it is reported lost.
  window.record(12 * kSecond, 99, 1000, std::nullopt, t0 + std::chrono::seconds(5));
  EXPECT_TRUE(window.snapshot(t0 + std::chrono::seconds(5)));
}

TEST(DeliveryWindow, RatesAndLoss) {
  publish::DeliveryWindow window;
  // 21 packets of 1000 bytes sent over 2 s; 5 of them lost. The 16 received ones arrive
  // over 1 s on the peer's clock.
  for (uint32_t i = 0; i <= 20; ++i) {
    const uint64_t local = 100 * kSecond + i * kSecond / 10;
    std::optional<uint64_t> remote;
    if (i < 16) remote = 7 * kSecond + i * kSecond / 15;
    window.record(local, i, 1000, remote, t0);
  }
  auto snapshot = window.snapshot(t0);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->size(), 4u);
  EXPECT_DOUBLE_EQ((*snapshot)["receivedBitrate"].get<double>(), 16 * 1000 * 8.0);
  EXPECT_DOUBLE_EQ((*snapshot)["offeredBitrate"].get<double>(), 21 * 1000 * 8.0 / 2);
  EXPECT_DOUBLE_EQ((*snapshot)["lossFraction"].get<double>(), 5.0 / 21);
  EXPECT_EQ((*snapshot)["samples"].get<uint64_t>(), 21u);
  EXPECT_TRUE((*snapshot)["samples"].is_number_unsigned());
}

TEST(DeliveryWindow, LostPacketBecomesReceivedButNeverTheReverse) {
  publish::DeliveryWindow window;
  // 16 packets over 1 s; packet 3 is first reported lost, then received.
  for (uint32_t i = 0; i < 16; ++i) {
    const uint64_t local = i * kSecond / 15;
    std::optional<uint64_t> remote = 5 * kSecond + i * kSecond / 15;
    window.record(local, i, 1000, i == 3 ? std::nullopt : remote, t0);
  }
  EXPECT_DOUBLE_EQ((*window.snapshot(t0))["lossFraction"].get<double>(), 1.0 / 16);
  // The later report keeps the first size.
  window.record(3 * kSecond / 15, 3, 5000, 5 * kSecond + 3 * kSecond / 15, t0);
  auto received = window.snapshot(t0);
  EXPECT_DOUBLE_EQ((*received)["lossFraction"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ((*received)["offeredBitrate"].get<double>(), 16 * 1000 * 8.0);
  // A lost report for a received packet changes nothing.
  window.record(5 * kSecond / 15, 5, 1000, std::nullopt, t0);
  EXPECT_DOUBLE_EQ((*window.snapshot(t0))["lossFraction"].get<double>(), 0.0);
  EXPECT_EQ(window.size(), 16u);
}

TEST(DeliveryWindow, KeepsTwoSecondsBehindTheNewestPacket) {
  publish::DeliveryWindow window;
  window.record(10 * kSecond, 1, 100, 1, t0);
  window.record(11 * kSecond, 2, 100, 2, t0);
  window.record(12 * kSecond, 3, 100, 3, t0);
  EXPECT_EQ(window.size(), 3u) << "exactly 2 s behind stays";
  window.record(12 * kSecond + 1, 4, 100, 4, t0);
  EXPECT_EQ(window.size(), 3u) << "2 s and 1 ns behind is evicted";
  // A report older than the window is dropped at once.
  window.record(5 * kSecond, 5, 100, 5, t0);
  EXPECT_EQ(window.size(), 3u);
}

TEST(DeliveryWindow, KeepsAtMost2048SamplesDroppingTheOldestKey) {
  // 2048 packets over 1.5 s. Two share the oldest send time: seqnum 0 was lost, seqnum 1
  // arrived, so the loss shows which of them the next packet evicts.
  publish::DeliveryWindow window;
  window.record(kSecond, 0, 100, std::nullopt, t0);
  for (uint32_t i = 1; i < 2048; ++i) {
    const uint64_t offset = (i - 1) * (kSecond * 3 / 2) / 2046;
    window.record(kSecond + offset, i, 100, 5 * kSecond + offset, t0);
  }
  EXPECT_EQ(window.size(), 2048u);
  EXPECT_DOUBLE_EQ((*window.snapshot(t0))["lossFraction"].get<double>(), 1.0 / 2048);

  window.record(kSecond * 5 / 2, 2048, 100, kSecond * 13 / 2, t0);
  EXPECT_EQ(window.size(), 2048u);
  EXPECT_DOUBLE_EQ((*window.snapshot(t0))["lossFraction"].get<double>(), 0.0);
  // The next one takes seqnum 1, which leaves the oldest send time 1.5 s / 2046 later.
  window.record(kSecond * 5 / 2 + 1, 2049, 100, kSecond * 13 / 2 + 1, t0);
  auto snapshot = window.snapshot(t0);
  const double local_span = static_cast<double>(kSecond * 3 / 2 + 1 - kSecond * 3 / 2 / 2046);
  EXPECT_DOUBLE_EQ((*snapshot)["offeredBitrate"].get<double>(), 2048 * 100 * 8e9 / local_span);
}

TEST(DeliveryWindow, ResetForgetsAndIgnoresOlderPackets) {
  publish::DeliveryWindow window;
  fill(window, 16, kSecond, kSecond, t0);
  window.reset(20 * kSecond);
  EXPECT_EQ(window.size(), 0u);
  EXPECT_FALSE(window.snapshot(t0));
  // Feedback for packets sent before the floor is ignored.
  fill(window, 16, kSecond, kSecond, t0, 18 * kSecond);
  EXPECT_EQ(window.size(), 0u);
  fill(window, 16, kSecond, kSecond, t0, 20 * kSecond);
  EXPECT_EQ(window.size(), 16u);
  EXPECT_TRUE(window.snapshot(t0));
}

}  // namespace

namespace {

// 2.2 s of a tier sent through a link with a deep queue and no loss: 1200-byte packets at
// `offered` bit/s, each second's first `keyframe` packets sent back to back at 2.5 times
// that rate (a paced keyframe), the link draining at `capacity` bit/s.
publish::DeliveryWindow through_queue(double offered, double capacity, uint32_t keyframe) {
  publish::DeliveryWindow window;
  const double gap = 1200 * 8 / offered;
  const double drain = 1200 * 8 / capacity;
  double sent = 0;
  double arrived = 0;
  for (uint32_t i = 0; sent < 2.2; ++i) {
    arrived = std::max(arrived, sent) + drain;
    window.record(static_cast<uint64_t>(sent * 1e9), i, 1200,
                  static_cast<uint64_t>(3e9 + arrived * 1e9), t0);
    const bool in_keyframe = i % 100 < keyframe;
    sent += in_keyframe ? gap / 2.5 : gap;
  }
  return window;
}

}  // namespace

TEST(DeliveryWindow, DelayGrowthTellsABurstyQueueFromAnOverloadedLink) {
  struct Case {
    const char* name;
    double offered, capacity;
    uint32_t keyframe;
    bool growing;
  };
  const Case cases[] = {
      {"a third to spare, keyframes every second", 1e6, 1.33e6, 40, false},
      {"just enough, no keyframes", 1e6, 1.01e6, 0, false},
      {"a fifth short", 1e6, 0.8e6, 0, true},
      {"a fifth short with keyframes", 1e6, 0.8e6, 40, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto window = through_queue(c.offered, c.capacity, c.keyframe);
    const auto growth = window.delay_growth();
    ASSERT_TRUE(growth);
    EXPECT_EQ(*growth >= publish::kGrowingQueueDelay, c.growing) << *growth;
    EXPECT_EQ(publish::unhealthy_delivery(window.snapshot(t0), growth), c.growing);
  }
  // Too little evidence: nothing, as for the snapshot.
  publish::DeliveryWindow empty;
  EXPECT_FALSE(empty.delay_growth());
}
