// rtpgccbwe end to end: the auxiliary sender of a real rtpbin session with transport-wide
// congestion control, its feedback coming back from a second rtpbin through a shaped test
// link. Bounds are loose on purpose: the machine may be busy, so only the direction of the
// estimate is judged, never how fast it gets there in wall-clock terms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "plugin_env.hpp"
#include "two_sessions.hpp"

namespace {

using rsrtp::test::SessionsConfig;
using rsrtp::test::TimedValue;
using rsrtp::test::TwoSessions;

void wait_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Value of the estimate at time t, from the notified values (a step function).
std::uint64_t estimate_at(const std::vector<TimedValue>& estimates, double t) {
  std::uint64_t value = estimates.front().value;
  for (const auto& e : estimates) {
    if (e.at <= t) value = e.value;
  }
  return value;
}

double mean_estimate(const std::vector<TimedValue>& estimates, double from, double to) {
  double sum = 0;
  const double step = 0.05;
  for (double t = from; t < to; t += step) sum += estimate_at(estimates, t) * step;
  return sum / (to - from);
}

double max_estimate(const std::vector<TimedValue>& estimates, double from, double to) {
  double largest = estimate_at(estimates, from);
  for (const auto& e : estimates) {
    if (e.at >= from && e.at < to) largest = std::max(largest, static_cast<double>(e.value));
  }
  return largest;
}

void trace(const TwoSessions& sessions) {
  if (std::getenv("GCC_TRACE") == nullptr) return;
  for (const auto& e : sessions.estimates()) std::printf("%7.2f %8lu\n", e.at, e.value);
}

// The pacer's output over every 500 ms window stays within the pacing rate (2.5 x the
// largest estimate in force during that window) times the window, plus its 10 ms burst
// allowance and two packets.
void expect_paced(const TwoSessions& sessions) {
  const auto output = sessions.pacer_output();
  const auto estimates = sessions.estimates();
  ASSERT_FALSE(output.empty());
  constexpr double kWindow = 0.5;
  std::size_t violations = 0;
  for (std::size_t first = 0; first < output.size(); ++first) {
    const double start = output[first].at;
    double bytes = 0;
    double largest_packet = 0;
    for (std::size_t i = first; i < output.size() && output[i].at - start <= kWindow; ++i) {
      bytes += static_cast<double>(output[i].value);
      largest_packet = std::max(largest_packet, static_cast<double>(output[i].value));
    }
    std::uint64_t rate = 0;
    std::uint64_t before = estimates.front().value;
    for (const auto& e : estimates) {
      if (e.at <= start) before = e.value;
      if (e.at > start && e.at <= start + kWindow) rate = std::max(rate, e.value);
    }
    rate = std::max(rate, before);
    const double allowed = 2.5 * rate / 8.0 * (kWindow + 0.010) + 2 * largest_packet;
    if (bytes > allowed) {
      ++violations;
      ADD_FAILURE() << "window at " << start << " s: " << bytes << " bytes, allowed " << allowed;
      if (violations > 5) return;
    }
  }
}

class GccBweSessions : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { rsrtp::test::load_rsrtp(); }
};

// A 2.5 Mbit/s link narrowed to 700 kbit/s and opened again: the estimate goes down, then
// up, and the pacer never outruns it. On a busy machine the link's own thread stalls now and
// then, which delays packets as a real queue would and costs a back-off; so the way up is
// judged by the highest estimate of a phase and the way down by the mean of its last 4 s.
TEST_P(GccBweSessions, EstimateFollowsCapacityChanges) {
  SessionsConfig config;
  config.estimator = GetParam();
  config.initial_estimate = 1'500'000;
  config.link.rate_bps = 2'500'000;
  config.link.queue_bytes = 60'000;
  auto started = TwoSessions::start(config);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& sessions = **started;

  wait_seconds(12);
  const double wide = sessions.elapsed();
  sessions.set_link_rate(700'000);
  wait_seconds(12);
  const double narrow = sessions.elapsed();
  sessions.set_link_rate(2'500'000);
  wait_seconds(15);
  const double reopened = sessions.elapsed();
  trace(sessions);

  EXPECT_GT(sessions.feedback_events(), 100u);
  const auto estimates = sessions.estimates();
  const double wide_peak = max_estimate(estimates, 0, wide);
  const double narrow_end = mean_estimate(estimates, narrow - 4, narrow);
  const double reopened_peak = max_estimate(estimates, narrow, reopened);
  std::printf("estimate: wide peak %.0f, narrow end %.0f, reopened peak %.0f bit/s\n", wide_peak,
              narrow_end, reopened_peak);
  EXPECT_GT(wide_peak, 1'600'000);
  EXPECT_LT(narrow_end, 1'100'000);
  EXPECT_LT(narrow_end, 0.75 * wide_peak);
  EXPECT_GT(reopened_peak, 1.5 * narrow_end);
  expect_paced(sessions);
}

// Capacity discovery: a sender held at 250 kbit/s (a peer moved down to a low tier) on an
// open 3 Mbit/s link sees the estimate climb from 300 kbit/s past 1.15 x 700 kbit/s, the
// figure that lets it move up a tier again. Stops as soon as it gets there.
TEST_P(GccBweSessions, EstimateClimbsWhileLittleIsSent) {
  SessionsConfig config;
  config.estimator = GetParam();
  config.initial_estimate = 300'000;
  config.link.rate_bps = 3'000'000;
  config.fixed_send_bps = 250'000;
  auto started = TwoSessions::start(config);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& sessions = **started;
  constexpr std::uint32_t kTarget = 805'000;
  while (sessions.estimate() < kTarget && sessions.elapsed() < 60) wait_seconds(0.5);
  trace(sessions);
  std::printf("estimate %u bit/s after %.1f s\n", sessions.estimate(), sessions.elapsed());
  EXPECT_GE(sessions.estimate(), kTarget);
  // Meanwhile the sender really sent little: what went through the link is about 250 kbit/s.
  const auto stats = sessions.link_stats();
  EXPECT_LT(stats.delivered_bytes * 8.0 / sessions.elapsed(), 400'000);
}

INSTANTIATE_TEST_SUITE_P(Estimators, GccBweSessions, testing::Values("linear-regression", "kalman"),
                         [](const auto& info) {
                           return std::string(info.param) == "kalman" ? "Kalman"
                                                                      : "LinearRegression";
                         });

}  // namespace
