// The tier decisions of one peer, tick by tick on a hand-set clock: downgrades, removal at the
// lowest tier, upgrade trials and their judgement, back-off, ceilings and levels, and what a
// timed-out or refused preparation does.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "publish/tier_policy.hpp"

namespace {

using namespace std::chrono_literals;
using publish::Tier;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));

constexpr uint32_t kHigh = 2'000'000;
constexpr uint32_t kMid = 1'000'000;
constexpr uint32_t kLow = 300'000;

publish::TierTable three_tiers(uint8_t level = 0x1f) {
  publish::TierTable table;
  table[Tier::High] = {kHigh, std::optional<uint8_t>(level)};
  table[Tier::Mid] = {kMid, std::optional<uint8_t>(level)};
  table[Tier::Low] = {kLow, std::optional<uint8_t>(level)};
  return table;
}

// One peer judged every 250 ms; a requested switch takes effect at once, as if the tier had
// been ready at its next keyframe.
struct Peer {
  publish::TierTable tiers = three_tiers();
  Tier current;
  publish::TierState state;
  uint8_t negotiated_level = 0x28;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> events;
  std::vector<std::pair<std::chrono::milliseconds, Tier>> switches;
  std::optional<std::chrono::milliseconds> removed_at;
  std::optional<std::string> removal;

  explicit Peer(Tier tier, Tier ceiling = Tier::High) : current(tier) {
    state = publish::TierState::starting(ceiling, t0);
  }

  void judge(std::chrono::milliseconds at, uint32_t estimate, bool healthy) {
    publish::Evidence evidence;
    evidence.now = t0 + at;
    evidence.estimate = estimate;
    evidence.healthy = healthy;
    evidence.negotiated_level = negotiated_level;
    auto judged = publish::judge_bandwidth(state, current, tiers, evidence);
    ASSERT_TRUE(judged) << judged.error();
    for (const auto& event : judged->events) events.emplace_back(at, event.name);
    if (judged->removal && !removal) {
      removal = std::string(*judged->removal);
      removed_at = at;
    }
    if (judged->switch_to) {
      switches.emplace_back(at, *judged->switch_to);
      current = *judged->switch_to;
      publish::switched(state, current, t0 + at);
    }
  }

  // Judges from `from` to `to` (exclusive) with a constant estimate and health.
  void run(std::chrono::milliseconds from, std::chrono::milliseconds to, uint32_t estimate,
           bool healthy) {
    for (auto at = from; at < to && !removal; at += 250ms) judge(at, estimate, healthy);
  }
};

TEST(TierPolicy, DowngradesOnlyBelowTheKeepHeadroomAndAfterTheHold) {
  struct Case {
    const char* name;
    uint32_t estimate;
    std::optional<std::chrono::milliseconds> switched_at;
  };
  const Case cases[] = {
      {"below: down at the end of the 2 s hold", 1'500'000, 2000ms},
      {"just below rate x 1.05", kHigh * 105 / 100 - 1, 2000ms},
      {"exactly rate x 1.05 keeps the tier", kHigh * 105 / 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Tier::High);
    peer.run(0ms, 6000ms, c.estimate, true);
    if (!c.switched_at) {
      EXPECT_TRUE(peer.switches.empty());
      continue;
    }
    ASSERT_FALSE(peer.switches.empty());
    EXPECT_EQ(peer.switches.front(), std::make_pair(*c.switched_at, Tier::Mid));
    EXPECT_EQ(peer.state.next_upgrade_at, t0 + peer.switches.back().first + 30s);
    EXPECT_TRUE(peer.events.empty());
    // The estimate is above mid x 1.05 in both cases: no second step down.
    EXPECT_EQ(peer.switches.size(), 1u);
  }
}

TEST(TierPolicy, EachStepDownWaitsForItsOwnHold) {
  Peer peer(Tier::High);
  peer.run(0ms, 6000ms, 100'000, true);
  ASSERT_EQ(peer.switches.size(), 2u);
  EXPECT_EQ(peer.switches[0], std::make_pair(2000ms, Tier::Mid));
  EXPECT_EQ(peer.switches[1], std::make_pair(4000ms, Tier::Low));
  // At the lowest tier the hold is 8 s, then 2 s of insufficiency remove the peer.
  peer.run(6000ms, 20000ms, 100'000, true);
  EXPECT_EQ(peer.removed_at, 14000ms);
}

TEST(TierPolicy, LowestTierRemovesAPeerThatStaysTooSlow) {
  struct Case {
    const char* name;
    uint32_t estimate;
    std::optional<std::chrono::milliseconds> removed_at;
  };
  const Case cases[] = {
      // 8 s hold at the lowest tier, then 2 s of insufficiency.
      {"below the low rate", kLow - 1, 10000ms},
      // Below the keep headroom but at the rate: kept, no removal.
      {"at the low rate", kLow, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Tier::Low);
    peer.run(0ms, 15000ms, c.estimate, false);
    EXPECT_EQ(peer.removed_at, c.removed_at);
    if (c.removed_at) {
      EXPECT_EQ(peer.removal, "insufficientBandwidth");
    }
    EXPECT_TRUE(peer.switches.empty());
  }

  // A recovery in between starts the 2 s over.
  Peer peer(Tier::Low);
  peer.run(0ms, 9500ms, kLow - 1, false);
  peer.run(9500ms, 10000ms, kLow, false);
  peer.run(10000ms, 15000ms, kLow - 1, false);
  EXPECT_EQ(peer.removed_at, 12000ms);
}

TEST(TierPolicy, UpgradeTrialStartsAfterSustainedHeadroomAndIsJudgedTwoSecondsLater) {
  const uint32_t plenty = kHigh * 115 / 100;
  struct Case {
    const char* name;
    bool healthy_in_trial;
    Tier after;
  };
  const Case cases[] = {{"healthy: stays on the target", true, Tier::High},
                        {"unhealthy: back to the fallback", false, Tier::Mid}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Tier::Mid);
    // 10 s since the last change is the later bound; 4 s of sufficiency are reached before.
    peer.run(0ms, 10000ms, plenty, true);
    EXPECT_TRUE(peer.switches.empty());
    peer.judge(10000ms, plenty, true);
    ASSERT_EQ(peer.switches.size(), 1u);
    EXPECT_EQ(peer.switches[0], std::make_pair(10000ms, Tier::High));
    ASSERT_EQ(peer.events.size(), 1u);
    EXPECT_EQ(peer.events[0], std::make_pair(10000ms, std::string("upgradeTrialStarted")));
    ASSERT_TRUE(peer.state.trial);
    EXPECT_EQ(peer.state.trial->started, t0 + 10000ms);

    peer.run(10250ms, 12000ms, plenty, c.healthy_in_trial);
    EXPECT_EQ(peer.events.size(), 1u);
    peer.judge(12000ms, plenty, c.healthy_in_trial);
    ASSERT_EQ(peer.events.size(), 2u);
    EXPECT_EQ(peer.events[1], std::make_pair(12000ms, std::string("upgradeTrialFinished")));
    EXPECT_FALSE(peer.state.trial);
    EXPECT_EQ(peer.current, c.after);
    if (!c.healthy_in_trial) {
      // No new trial during the 30 s back-off, even with plenty of healthy bandwidth.
      peer.run(12250ms, 42000ms, plenty, true);
      EXPECT_EQ(peer.switches.size(), 2u);
      peer.run(42000ms, 47000ms, plenty, true);
      ASSERT_EQ(peer.switches.size(), 3u);
      EXPECT_EQ(peer.switches[2], std::make_pair(46000ms, Tier::High));
    }
  }
}

TEST(TierPolicy, TrialNeedsHealthAndHeadroomForTheTarget) {
  struct Case {
    const char* name;
    uint32_t estimate;
    bool healthy;
  };
  const Case cases[] = {
      {"enough for mid but not for high", kHigh * 115 / 100 - 1, true},
      {"plenty but unhealthy delivery", kHigh * 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Tier::Mid);
    peer.run(0ms, 30000ms, c.estimate, c.healthy);
    EXPECT_TRUE(peer.switches.empty());
    EXPECT_FALSE(peer.state.sufficient_since);
  }
}

TEST(TierPolicy, UpgradeCandidateRespectsCeilingAndLevels) {
  const uint32_t plenty = kHigh * 2;
  struct Case {
    const char* name;
    Tier ceiling;
    publish::TierTable tiers;
    uint8_t negotiated_level;
    std::optional<Tier> target;
  };
  auto high_level = three_tiers();
  high_level[Tier::High].level = std::optional<uint8_t>(0x28);
  auto high_unseen = three_tiers();
  high_unseen[Tier::High].level = std::optional<uint8_t>();
  auto mid_unseen = three_tiers();
  mid_unseen[Tier::Mid].level = std::optional<uint8_t>();
  const Case cases[] = {
      {"nearest better tier first", Tier::High, three_tiers(), 0x28, Tier::Mid},
      {"ceiling mid", Tier::Mid, three_tiers(), 0x28, Tier::Mid},
      {"ceiling low: no upgrade", Tier::Low, three_tiers(), 0x28, std::nullopt},
      {"a tier above the answer's level is passed over", Tier::High, three_tiers(), 0x1e,
       std::nullopt},
      {"a tier that never produced is passed over for the next", Tier::High, mid_unseen, 0x28,
       Tier::High},
      {"high above the level: mid", Tier::High, high_level, 0x1f, Tier::Mid},
      {"high never produced: mid", Tier::High, high_unseen, 0x28, Tier::Mid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Tier::Low, c.ceiling);
    peer.tiers = c.tiers;
    peer.negotiated_level = c.negotiated_level;
    // The lowest tier holds 8 s; 4 s of sufficiency follow.
    peer.run(0ms, 12000ms, plenty, true);
    EXPECT_TRUE(peer.switches.empty());
    peer.judge(12000ms, plenty, true);
    if (!c.target) {
      EXPECT_TRUE(peer.switches.empty());
      continue;
    }
    ASSERT_FALSE(peer.switches.empty());
    EXPECT_EQ(peer.switches[0].second, *c.target);
  }
}

TEST(TierPolicy, ErrorsEndTheJudgement) {
  publish::Evidence evidence;
  evidence.now = t0 + 20s;
  evidence.estimate = kHigh * 2;
  evidence.healthy = true;
  evidence.negotiated_level = 0x28;

  auto state = publish::TierState::starting(Tier::High, t0);
  auto broken = three_tiers();
  broken[Tier::Mid].level = std::unexpected("encoded AVC configuration absent");
  auto judged = publish::judge_bandwidth(state, Tier::Low, broken, evidence);
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error(), "encoded AVC configuration absent");

  publish::TierTable only_high{{Tier::High, {kHigh, std::optional<uint8_t>(0x1f)}}};
  state = publish::TierState::starting(Tier::High, t0);
  judged = publish::judge_bandwidth(state, Tier::Mid, only_high, evidence);
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error(), "active tier bitrate missing");
}

TEST(TierPolicy, PreparationTimeout) {
  struct Case {
    const char* name;
    bool trial;
    std::chrono::milliseconds elapsed;
    bool fires;
  };
  const Case cases[] = {
      {"exactly 2 s is still in time", false, 2000ms, false},
      {"without a trial the peer goes", false, 2001ms, true},
      {"a trial fails and the current tier resumes", true, 2001ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = publish::TierState::starting(Tier::High, t0);
    state.preparing = publish::Preparation{Tier::High, t0};
    if (c.trial) state.trial = publish::UpgradeTrial{Tier::Mid, Tier::High, std::nullopt};
    auto judged = publish::preparation_timeout(state, t0 + c.elapsed);
    ASSERT_EQ(judged.has_value(), c.fires);
    if (!c.fires) continue;
    if (!c.trial) {
      EXPECT_EQ(judged->removal, "tierSwitchTimeout");
      EXPECT_TRUE(judged->events.empty());
      continue;
    }
    EXPECT_FALSE(judged->removal);
    EXPECT_TRUE(judged->resume);
    EXPECT_FALSE(state.preparing);
    EXPECT_FALSE(state.trial);
    EXPECT_EQ(state.next_upgrade_at, t0 + c.elapsed + 30s);
    ASSERT_EQ(judged->events.size(), 1u);
    EXPECT_EQ(judged->events[0].name, "upgradeTrialFinished");
    EXPECT_EQ(judged->events[0].detail, json({{"target", "high"},
                                              {"fallback", "mid"},
                                              {"passed", false},
                                              {"reason", "prepareTimeout"}}));
  }
}

TEST(TierPolicy, RejectedPreparation) {
  for (bool trial : {false, true}) {
    SCOPED_TRACE(trial ? "during a trial" : "plain request");
    auto state = publish::TierState::starting(Tier::High, t0);
    state.preparing = publish::Preparation{Tier::High, t0};
    if (trial) state.trial = publish::UpgradeTrial{Tier::Mid, Tier::High, std::nullopt};
    auto judged = publish::reject_preparation(state, Tier::High, t0 + 1s);
    EXPECT_FALSE(state.preparing);
    EXPECT_FALSE(state.trial);
    EXPECT_EQ(judged.resume, trial);
    ASSERT_EQ(judged.events.size(), trial ? 2u : 1u);
    if (trial) {
      EXPECT_EQ(judged.events[0].detail["reason"], "negotiatedCodecLimit");
      EXPECT_EQ(state.next_upgrade_at, t0 + 31s);
    }
    EXPECT_EQ(judged.events.back().name, "tierRejected");
    EXPECT_EQ(judged.events.back().detail,
              json({{"tier", "high"}, {"reason", "negotiatedCodecLimit"}}));
  }
}

TEST(TierPolicy, HealthyDelivery) {
  const json good = {
      {"lossFraction", 0.02}, {"offeredBitrate", 1000.0}, {"receivedBitrate", 900.0}};
  struct Case {
    const char* name;
    std::optional<json> snapshot;
    std::optional<double> encoded;
    bool healthy;
  };
  json lossy = good;
  lossy["lossFraction"] = 0.021;
  json short_received = good;
  short_received["receivedBitrate"] = 899.0;
  const Case cases[] = {
      {"at both limits", good, 500'000.0, true},
      {"no snapshot", std::nullopt, 500'000.0, false},
      {"encoded bitrate unknown", good, std::nullopt, false},
      {"encoded bitrate zero", good, 0.0, false},
      {"loss above 2 %", lossy, 500'000.0, false},
      {"received below 90 % of offered", short_received, 500'000.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(publish::healthy_delivery(c.snapshot, c.encoded), c.healthy);
  }
}

}  // namespace
