// Slot frame bookkeeping and the input failure cell.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>

#include "gst/failure.hpp"
#include "input/slot.hpp"

namespace {

using namespace std::chrono_literals;
using input::Clock;

// A sample with no caps, buffer, segment or info is enough for the slot's bookkeeping, which only
// holds it. gst_init is called here because these tests have no suite setup.
gst::MiniRef<GstSample> empty_sample() {
  gst_init(nullptr, nullptr);
  return gst::MiniRef<GstSample>::adopt(gst_sample_new(nullptr, nullptr, nullptr, nullptr));
}

TEST(Slot, DefaultIsEmptyWithItsOwnAudioHub) {
  input::Slot first;
  input::Slot second;
  EXPECT_EQ(first.frames, 0u);
  EXPECT_FALSE(first.last_frame_at);
  EXPECT_FALSE(first.sample);
  EXPECT_FALSE(first.continuous || first.failed);
  ASSERT_TRUE(first.audio && second.audio);
  // Each slot makes its own audio hub, so two slots never share one.
  EXPECT_NE(first.audio, second.audio);
}

TEST(Slot, IntervalBandsByWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds interval;
    size_t band;
  };
  // Bands split at 16, 25, 40, 60 and 100 ms. A value just below a split stays in the lower band,
  // e.g. 16 ms − 1 ns falls in band 0. Everything from 100 ms up, even 5 s, falls in band 5.
  const Case cases[] = {{0ns, 0},         {15ms, 0},  {16ms - 1ns, 0}, {16ms, 1}, {24ms, 1},
                        {25ms, 2},        {39ms, 2},  {40ms, 3},       {59ms, 3}, {60ms, 4},
                        {100ms - 1ns, 4}, {100ms, 5}, {5s, 5}};
  for (const auto& entry : cases) {
    EXPECT_EQ(input::interval_band(entry.interval), entry.band) << entry.interval.count() << " ns";
  }
}

// Intervals are measured between successive frame times, so the first frame only sets
// last_frame_at. Frames at +16 ms and +116 ms give intervals of 16 ms (band 1) and 100 ms (band
// 5), for a total of 116,000,000 ns and a max of 100,000,000 ns.
TEST(Slot, FirstFrameRecordsNoIntervalLaterOnesDo) {
  input::Slot slot;
  const auto start = Clock::now();
  auto first = empty_sample();
  auto displaced = input::record_frame(slot, first, start);
  EXPECT_FALSE(displaced);
  EXPECT_EQ(slot.frames, 1u);
  EXPECT_EQ(slot.interval_total, 0u);
  EXPECT_EQ(slot.interval_histogram, (std::array<uint64_t, 6>{}));
  EXPECT_EQ(slot.last_frame_at, start);

  auto second = empty_sample();
  displaced = input::record_frame(slot, second, start + 16ms);
  EXPECT_EQ(displaced.get(), first.get());
  EXPECT_EQ(slot.sample.get(), second.get());
  displaced = input::record_frame(slot, empty_sample(), start + 116ms);
  EXPECT_EQ(slot.frames, 3u);
  EXPECT_EQ(slot.interval_total, input::Uint128{116'000'000});
  EXPECT_EQ(slot.interval_max, input::Uint128{100'000'000});
  EXPECT_EQ(slot.interval_histogram, (std::array<uint64_t, 6>{0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(slot.last_frame_at, start + 116ms);
}

TEST(Slot, DisplacedSampleIsTheOnlyReferenceLeftToTheCaller) {
  input::Slot slot;
  auto first = empty_sample();
  GstSample* raw = first.get();
  { auto ignored = input::record_frame(slot, std::move(first), Clock::now()); }
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(raw), 1);
  // Replacing the sample hands the old one back without adding a reference, so the caller ends up
  // with its only reference.
  auto displaced = input::record_frame(slot, empty_sample(), Clock::now());
  EXPECT_EQ(displaced.get(), raw);
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(raw), 1);
}

// Each fail overwrites the stored message, and reading leaves it in place.
TEST(FailureCell, LastMessageWins) {
  auto cell = gst::make_failure_cell();
  EXPECT_FALSE(cell->read());
  gst::fail(*cell, "first");
  gst::fail(*cell, "second");
  EXPECT_EQ(cell->read(), "second");
  EXPECT_EQ(cell->read(), "second");  // reading does not clear
}

}  // namespace
