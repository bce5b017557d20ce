// The estimator on synthetic feedback in simulated time: link scenarios with both delay
// filters, bounds, and estimates written by the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "simulated_link.hpp"

namespace rsrtp::gcc {
namespace {

using sim::LinkPhase;
using sim::Scenario;
using sim::SenderPhase;
using sim::Simulation;

constexpr Nanos s(double seconds) {
  return static_cast<Nanos>(seconds * kSecond);
}

struct LinkCase {
  std::string name;
  Scenario scenario;
  std::uint32_t initial_bps;
  Nanos duration;
  // Checks on the recorded run.
  std::function<void(const Simulation&, const Estimator&)> check;
};

void PrintTo(const LinkCase& link_case, std::ostream* out) {
  *out << link_case.name;
}

std::string kind_name(DelayEstimator kind) {
  return kind == DelayEstimator::kKalman ? "kalman" : "linear_regression";
}

std::vector<LinkCase> link_cases() {
  std::vector<LinkCase> cases;
  // A 1.5 Mbit/s bottleneck is found from 300 kbit/s and held within +-15 %.
  cases.push_back({"reaches_and_holds_capacity",
                   {.link = {{0, 1'500'000, 0}}},
                   300'000,
                   s(70),
                   [](const Simulation& run, const Estimator&) {
                     for (Nanos from = s(30); from < s(70); from += s(5)) {
                       const double mean = run.mean_estimate(from, from + s(5));
                       EXPECT_NEAR(mean, 1'500'000, 0.15 * 1'500'000)
                           << "window at " << from / kSecond << " s";
                     }
                   }});
  // Halving the capacity brings the estimate down within 2 s, and it then stays around the
  // new capacity.
  cases.push_back({"follows_halved_capacity",
                   {.link = {{0, 1'500'000, 0}, {s(40), 750'000, 0}}},
                   300'000,
                   s(55),
                   [](const Simulation& run, const Estimator&) {
                     EXPECT_GT(run.mean_estimate(s(35), s(40)), 1'100'000);
                     EXPECT_LE(run.mean_estimate(s(41.9), s(42.1)), 1.15 * 750'000);
                     EXPECT_NEAR(run.mean_estimate(s(42), s(55)), 750'000, 0.15 * 750'000);
                   }});
  // Restoring it brings the estimate back up.
  cases.push_back({"recovers_restored_capacity",
                   {.link = {{0, 1'500'000, 0}, {s(40), 750'000, 0}, {s(55), 1'500'000, 0}}},
                   300'000,
                   s(85),
                   [](const Simulation& run, const Estimator&) {
                     EXPECT_LT(run.mean_estimate(s(50), s(55)), 900'000);
                     EXPECT_NEAR(run.mean_estimate(s(75), s(85)), 1'500'000, 0.15 * 1'500'000);
                   }});
  // 10 % random loss on a link far from full lowers the estimate through the loss side.
  cases.push_back({"random_loss_lowers_estimate",
                   {.link = {{0, 20'000'000, 0.10}}, .seed = 7},
                   1'500'000,
                   s(20),
                   [](const Simulation& run, const Estimator& estimator) {
                     EXPECT_LT(run.mean_estimate(s(15), s(20)), 0.8 * 1'500'000);
                     EXPECT_LT(estimator.loss_based(), estimator.delay_based());
                     EXPECT_NE(estimator.usage(), BandwidthUsage::kOverusing);
                   }});
  // The same link without loss: the estimate grows, so the fall above is loss's doing.
  cases.push_back({"lossless_open_link_grows",
                   {.link = {{0, 20'000'000, 0}}},
                   1'500'000,
                   s(20),
                   [](const Simulation& run, const Estimator&) {
                     EXPECT_GT(run.mean_estimate(s(15), s(20)), 3'000'000);
                   }});
  // Capacity discovery: while the sender sends 250 kbit/s over an open 3 Mbit/s link, the
  // estimate climbs from 300 kbit/s past 1.15 x 700 kbit/s (what moving up a tier needs) ...
  cases.push_back({"discovers_capacity_while_sending_little",
                   {.link = {{0, 3'000'000, 0}}, .sender = {{0, 250'000}}},
                   300'000,
                   s(30),
                   [](const Simulation& run, const Estimator&) {
                     EXPECT_GT(run.mean_estimate(s(28), s(30)), 1.15 * 700'000);
                   }});
  // ... and when the link is not open after all, the trial's real traffic corrects it: a
  // 700 kbit/s sender on a 400 kbit/s link brings the estimate under 400 kbit/s within 2 s.
  cases.push_back({"discovered_estimate_corrected_by_traffic",
                   {.link = {{0, 400'000, 0}}, .sender = {{0, 250'000}, {s(30), 700'000}}},
                   300'000,
                   s(34),
                   [](const Simulation& run, const Estimator&) {
                     EXPECT_GT(run.mean_estimate(s(28), s(30)), 600'000);
                     for (const auto& sample : run.samples()) {
                       if (sample.at >= s(32)) {
                         EXPECT_LT(sample.estimate, 400'000) << sample.at;
                       }
                     }
                   }});
  return cases;
}

// Fixed-rate video sources with a keyframe every second, paced at 2.5 x the estimate, as the
// engine's tiers are. Run with the default delay filter, the trendline; the Kalman filter's
// per-group estimate rises with each keyframe's bump and still reads it as over-use.
std::vector<LinkCase> keyframe_cases() {
  std::vector<LinkCase> cases;
  // A fixed-rate video source with a keyframe 8 x a delta frame every second on a link that
  // carries it: each keyframe leaves the pacer faster than the link drains it and builds a
  // short queue. That bump is no congestion: after the first 3 s the estimate stays at or
  // above 1.05 x the source rate (what keeps a viewer on its tier), also when a busy machine
  // adds +-10 ms of jitter between the pacer's stamp and the link, and also with only a third
  // of the link to spare (where a back-off from each keyframe's queue would move the viewer
  // down one tier after another). Nor does it claim much more than the link carries while the
  // source never sends at such a rate: 1.1 x the link at most once it has measured it.
  struct Carried {
    const char* name;
    std::uint32_t link, source;
    Nanos jitter;
  };
  for (const Carried& c :
       {Carried{"keyframes_on_a_link_that_carries_them", 2'000'000, 1'200'000, 0},
        Carried{"keyframes_with_send_jitter", 2'000'000, 1'200'000, 10 * kMillisecond},
        Carried{"keyframes_with_a_third_to_spare", 1'000'000, 750'000, 0},
        Carried{"keyframes_with_a_third_to_spare_and_jitter", 1'000'000, 750'000,
                10 * kMillisecond}}) {
    cases.push_back(
        {c.name,
         {.link = {{0, c.link, 0}},
          .sender = {{0, c.source}},
          .frames = {.keyframe_interval = kSecond},
          .send_jitter = c.jitter},
         static_cast<std::uint32_t>(1.2 * c.source),
         s(60),
         [c](const Simulation& run, const Estimator&) {
           EXPECT_EQ(run.first_breach(s(3), s(60), [&](auto e) { return e >= 1.05 * c.source; }),
                     "");
           EXPECT_EQ(run.first_breach(s(10), s(60), [&](auto e) { return e <= 1.1 * c.link; }), "");
         }});
  }
  // A stale estimate: 1.8 Mbit/s, measured while the link was 2 Mbit/s, when the link drops
  // to 1 Mbit/s under a 750 kbit/s source that it still carries. No congestion shows, but the
  // keyframes now arrive at the narrower link's rate: within 5 s the estimate comes down to
  // no more than 1.1 x the new link (so that no upgrade to a 1.5 Mbit/s tier is tried on it),
  // and not below what keeps the source's own tier.
  cases.push_back(
      {"stale_estimate_follows_a_narrower_link",
       {.link = {{0, 2'000'000, 0}, {s(10), 1'000'000, 0}},
        .sender = {{0, 750'000}},
        .frames = {.keyframe_interval = kSecond}},
       1'800'000,
       s(40),
       [](const Simulation& run, const Estimator&) {
         EXPECT_GE(run.mean_estimate(s(9), s(10)), 1'700'000);
         EXPECT_EQ(run.first_breach(s(15), s(40), [](auto e) { return e <= 1'100'000; }), "");
         EXPECT_EQ(run.first_breach(s(3), s(40), [](auto e) { return e >= 1.05 * 750'000; }), "");
       }});
  // The same source when the link narrows to 0.8 Mbit/s: the queue stands and grows. The
  // estimate falls below the source rate within 0.5 s and below the new capacity soon after.
  cases.push_back({"keyframe_source_backs_off_from_a_standing_queue",
                   {.link = {{0, 2'000'000, 0}, {s(20), 800'000, 0}},
                    .sender = {{0, 1'200'000}},
                    .frames = {.keyframe_interval = kSecond}},
                   1'440'000,
                   s(24),
                   [](const Simulation& run, const Estimator&) {
                     EXPECT_GE(run.mean_estimate(s(19), s(20)), 1'260'000);
                     EXPECT_LT(run.mean_estimate(s(20.5), s(20.6)), 1'200'000);
                     EXPECT_LT(run.mean_estimate(s(23), s(24)), 800'000);
                   }});
  // Recovery: a 1.5 Mbit/s sender (keyframes every second) on a 4 Mbit/s link cut to 1 Mbit/s
  // backs off; the application moves it to 700 kbit/s, where it stays while the link is
  // restored. Within 10 s of the restore its estimate climbs from about 0.85 Mbit/s past
  // 1.75 Mbit/s (1.15 x the 1.5 Mbit/s rate, what trying it again needs), although the
  // sender never sends more than 700 kbit/s meanwhile.
  cases.push_back({"recovers_restored_link_while_sending_little",
                   {.link = {{0, 4'000'000, 0}, {s(10), 1'000'000, 0}, {s(30), 4'000'000, 0}},
                    .sender = {{0, 1'500'000}, {s(12), 700'000}},
                    .frames = {.keyframe_interval = kSecond}},
                   1'800'000,
                   s(40),
                   [](const Simulation& run, const Estimator&) {
                     EXPECT_LT(run.mean_estimate(s(29), s(30)), 1'100'000);
                     EXPECT_GT(run.mean_estimate(s(39.9), s(40)), 1'750'000);
                   }});
  return cases;
}

class GccBweLinkScenario : public testing::TestWithParam<std::tuple<LinkCase, DelayEstimator>> {};

TEST_P(GccBweLinkScenario, EstimateFollowsLink) {
  const auto& [link_case, kind] = GetParam();
  Estimator estimator({link_case.initial_bps, 1000, 8'192'000, kind});
  Simulation run(link_case.scenario, estimator);
  run.run_until(link_case.duration);
  if (std::getenv("GCC_TRACE") != nullptr) {
    for (const auto& sample : run.samples()) {
      std::printf("%6.1f %8u\n", static_cast<double>(sample.at) / kSecond, sample.estimate);
    }
  }
  link_case.check(run, estimator);
}

INSTANTIATE_TEST_SUITE_P(LinkScenarios, GccBweLinkScenario,
                         testing::Combine(testing::ValuesIn(link_cases()),
                                          testing::Values(DelayEstimator::kLinearRegression,
                                                          DelayEstimator::kKalman)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" +
                                  kind_name(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(KeyframeScenarios, GccBweLinkScenario,
                         testing::Combine(testing::ValuesIn(keyframe_cases()),
                                          testing::Values(DelayEstimator::kLinearRegression)),
                         [](const auto& info) { return std::get<0>(info.param).name; });

// The bounds hold whatever the link says: an open link stops at max, a narrow one at min.
TEST(GccBweEstimatorBounds, MaxAndMinHold) {
  struct Case {
    std::uint32_t capacity, min, max;
  };
  for (const Case& c : {Case{20'000'000, 1000, 1'000'000}, Case{200'000, 600'000, 8'000'000}}) {
    Estimator estimator({700'000, c.min, c.max, DelayEstimator::kLinearRegression});
    Simulation run({.link = {{0, c.capacity, 0}}}, estimator);
    run.run_until(s(30));
    for (const auto& sample : run.samples()) {
      EXPECT_GE(sample.estimate, c.min);
      EXPECT_LE(sample.estimate, c.max);
    }
    const auto bound = c.capacity > c.max ? c.max : c.min;
    EXPECT_EQ(run.samples().back().estimate, bound);
  }
}

// A written estimate is taken at once, clamped to the bounds, and the controllers go on
// from it: on a 1.5 Mbit/s link a written 5 Mbit/s is pulled back down by the feedback.
TEST(GccBweEstimatorWrite, WrittenEstimateIsTakenAndClamped) {
  Estimator estimator({1'000'000, 100'000, 6'000'000, DelayEstimator::kLinearRegression});
  Simulation run({.link = {{0, 1'500'000, 0}}}, estimator);
  run.run_until(s(20));

  estimator.set_estimate(900'000, sim::kLocalOrigin + run.now());
  EXPECT_EQ(estimator.estimate(), 900'000u);
  estimator.set_estimate(50'000, sim::kLocalOrigin + run.now());
  EXPECT_EQ(estimator.estimate(), 100'000u);
  estimator.set_estimate(9'000'000, sim::kLocalOrigin + run.now());
  EXPECT_EQ(estimator.estimate(), 6'000'000u);

  estimator.set_estimate(5'000'000, sim::kLocalOrigin + run.now());
  run.run_until(s(30));
  EXPECT_LT(estimator.estimate(), 1.15 * 1'500'000);
}

// A written estimate far above what is being sent is not pulled down by the received-rate
// cap: the application writes a tier's rate before that tier's traffic arrives.
TEST(GccBweEstimatorWrite, WrittenEstimateSurvivesLowTraffic) {
  Estimator estimator({300'000, 1000, 8'192'000, DelayEstimator::kLinearRegression});
  Simulation run({.link = {{0, 5'000'000, 0}}, .sender = {{0, 250'000}}}, estimator);
  run.run_until(s(5));
  estimator.set_estimate(840'000, sim::kLocalOrigin + run.now());
  run.run_until(s(7));
  EXPECT_GE(estimator.estimate(), 840'000u);
}

// Feedback on a new time base (the sender's clock started over far behind the old one) is
// measured afresh instead of being ignored as stale: congestion on the new stream is seen.
TEST(GccBweEstimatorClock, SendClockStartingOverIsFollowed) {
  Estimator estimator({1'000'000, 1000, 8'192'000, DelayEstimator::kLinearRegression});
  // 1200-byte packets every 4 ms (2.4 Mbit/s) over a link of the given rate. The reports
  // arrive on the element's monotonic clock, which never starts over.
  const auto feed = [&](Nanos origin, Nanos received_at, double link_bps) {
    Nanos arrival = 0;
    std::vector<PacketReport> report;
    for (Nanos t = 0; t < 5 * kSecond; t += 4 * kMillisecond) {
      arrival =
          std::max(arrival + static_cast<Nanos>(1200 * 8 * 1e9 / link_bps), t + 20 * kMillisecond);
      report.push_back({0, origin + t, arrival, 1200, false});
      if (report.size() == 12) {
        estimator.on_feedback(report, received_at + t + 30 * kMillisecond);
        report.clear();
      }
    }
  };
  feed(100 * kSecond, 100 * kSecond, 10e6);  // open link
  estimator.set_estimate(3'000'000, 106 * kSecond);
  feed(kSecond, 106 * kSecond, 1e6);  // new time base, 1 Mbit/s bottleneck
  EXPECT_LT(estimator.estimate(), 1'500'000u);
}

// Narrowing the bounds clamps the current estimate.
TEST(GccBweEstimatorBounds, NarrowedBoundsClampEstimate) {
  Estimator estimator({2'000'000, 1000, 8'000'000, DelayEstimator::kKalman});
  estimator.set_bounds(1000, 1'000'000);
  EXPECT_EQ(estimator.estimate(), 1'000'000u);
  estimator.set_bounds(3'000'000, 8'000'000);
  EXPECT_EQ(estimator.estimate(), 3'000'000u);
}

}  // namespace
}  // namespace rsrtp::gcc
