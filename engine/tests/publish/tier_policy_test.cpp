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
  // Delivery evidence beside the estimate: a snapshot that shows poor delivery, and its
  // received bitrate.
  bool unhealthy = false;
  std::optional<double> received;
  // Whether the delivery window yields a snapshot at all.
  bool snapshot = true;

  explicit Peer(Tier tier, Tier ceiling = Tier::High) : current(tier) {
    state = publish::TierState::starting(ceiling, t0);
  }

  void judge(std::chrono::milliseconds at, uint32_t estimate, bool healthy) {
    publish::Evidence evidence;
    evidence.now = t0 + at;
    evidence.estimate = estimate;
    evidence.healthy = healthy;
    evidence.unhealthy = unhealthy;
    evidence.received = received;
    evidence.negotiated_level = negotiated_level;
    if (snapshot) evidence.delivery = nlohmann::json{{"samples", 16}};
    auto judged = publish::judge_bandwidth(state, current, tiers, evidence);
    ASSERT_TRUE(judged) << judged.error();
    record(at, *judged);
  }

  // The queue overflowed at `at`: the move down the next tick makes.
  void overflow(std::chrono::milliseconds at, uint32_t estimate) {
    publish::Evidence evidence;
    evidence.now = t0 + at;
    evidence.estimate = estimate;
    evidence.received = received;
    evidence.negotiated_level = negotiated_level;
    auto judged = publish::judge_overflow(state, current, tiers, evidence);
    if (!judged) return;
    record(at, *judged);
  }

  void record(std::chrono::milliseconds at, const publish::Judgement& judged) {
    for (const auto& event : judged.events) events.emplace_back(at, event.name);
    if (judged.removal && !removal) {
      removal = std::string(*judged.removal);
      removed_at = at;
    }
    if (judged.switch_to) {
      switches.emplace_back(at, *judged.switch_to);
      current = *judged.switch_to;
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
      // Short from the start: 3 s of an estimate-only shortfall, which outlasts the hold.
      {"below: down once short for 3 s", 1'500'000, 3000ms},
      {"just below rate x 1.05", kHigh * 105 / 100 - 1, 3000ms},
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

TEST(TierPolicy, AMoveDownGoesStraightToTheBestTierThatFits) {
  Peer peer(Tier::High);
  peer.run(0ms, 6000ms, 100'000, true);
  // Nothing fits 100 kbit/s: the lowest tier at once, not one step per hold.
  ASSERT_EQ(peer.switches.size(), 1u);
  EXPECT_EQ(peer.switches[0], std::make_pair(3000ms, Tier::Low));
  // At the lowest tier the hold is 8 s, then 2 s of insufficiency remove the peer.
  peer.run(6000ms, 20000ms, 100'000, true);
  EXPECT_EQ(peer.removed_at, 13000ms);
}

TEST(TierPolicy, BestFitBelowTheCurrentTier) {
  const uint32_t mid_keep = kMid * 105 / 100;
  const uint32_t low_keep = kLow * 105 / 100;
  struct Case {
    const char* name;
    Tier current;
    uint32_t estimate;
    std::optional<double> received;
    std::optional<Tier> target;
  };
  const Case cases[] = {
      {"the estimate fits mid", Tier::High, mid_keep, std::nullopt, Tier::Mid},
      {"one bit/s short of mid: low", Tier::High, mid_keep - 1, std::nullopt, Tier::Low},
      {"nothing fits: the lowest", Tier::High, 1000, std::nullopt, Tier::Low},
      // Under congestion the estimate backs off below what the link carries.
      {"received above the estimate fits mid", Tier::High, low_keep, double(mid_keep), Tier::Mid},
      // What arrived is what the link carried: no headroom on top of it.
      {"received exactly mid's rate", Tier::High, low_keep, double(kMid), Tier::Mid},
      {"received one bit/s short of mid", Tier::High, low_keep, double(kMid - 1), Tier::Low},
      {"received below the estimate: the estimate counts", Tier::High, mid_keep, 1000.0, Tier::Mid},
      {"plenty never picks the current tier or above", Tier::High, kHigh * 2, std::nullopt,
       Tier::Mid},
      {"from mid", Tier::Mid, 1000, double(low_keep), Tier::Low},
      {"the lowest has nothing below", Tier::Low, 1000, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish::Evidence evidence;
    evidence.estimate = c.estimate;
    evidence.received = c.received;
    EXPECT_EQ(publish::best_fit_below(c.current, three_tiers(), evidence), c.target);
  }
  // A table without mid walks from high straight to low.
  auto no_mid = three_tiers();
  no_mid.erase(Tier::Mid);
  publish::Evidence plenty;
  plenty.estimate = kHigh;
  EXPECT_EQ(publish::best_fit_below(Tier::High, no_mid, plenty), Tier::Low);
}

TEST(TierPolicy, MeasuredPoorDeliveryMovesDownAfterTheHold) {
  const uint32_t plenty = kHigh * 2;
  struct Case {
    const char* name;
    Tier start;
    bool unhealthy;
    std::optional<double> received;
    std::optional<std::pair<std::chrono::milliseconds, Tier>> first_switch;
  };
  const Case cases[] = {
      // The estimate alone would keep high; the link delivers only what fits low.
      {"poor delivery at high", Tier::High, true, double(kLow * 2),
       std::make_pair(2000ms, Tier::Low)},
      {"poor delivery, received fits mid", Tier::High, true, double(kHigh - 1),
       std::make_pair(2000ms, Tier::Mid)},
      // No snapshot is not evidence of poor delivery.
      {"no evidence either way", Tier::High, false, std::nullopt, std::nullopt},
      // Poor delivery never removes a peer on the lowest tier.
      {"poor delivery at the lowest tier", Tier::Low, true, double(kLow), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.start);
    peer.unhealthy = c.unhealthy;
    peer.received = c.received;
    // The estimate has not (yet) backed off: best fit goes by what was received.
    peer.run(0ms, 2250ms, c.received ? static_cast<uint32_t>(*c.received) : plenty, false);
    EXPECT_FALSE(peer.removal);
    if (!c.first_switch) {
      EXPECT_TRUE(peer.switches.empty());
      continue;
    }
    ASSERT_EQ(peer.switches.size(), 1u);
    EXPECT_EQ(peer.switches[0], *c.first_switch);
    EXPECT_EQ(peer.state.next_upgrade_at, t0 + c.first_switch->first + 30s);
  }
}

TEST(TierPolicy, AViewerThatReceivesItsTiersRateStays) {
  // Mid on a link that carries it, right after a move down from high: the bottleneck still
  // drains high's backlog, so the first window shows loss and the estimate has been cut.
  const double rate = double(kMid);
  struct Case {
    const char* name;
    bool unhealthy;
    double received;
    std::optional<std::chrono::milliseconds> switched_at;
  };
  const Case cases[] = {
      {"loss, the full rate arrives", true, rate, std::nullopt},
      {"estimate short, the full rate arrives", false, rate, std::nullopt},
      {"loss, just short of the rate", true, rate - 1, 2000ms},
      {"estimate short, just short of the rate", false, rate - 1, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Tier::Mid);
    peer.unhealthy = c.unhealthy;
    peer.received = c.received;
    peer.run(0ms, 8000ms, kMid / 2, !c.unhealthy);
    EXPECT_FALSE(peer.removal);
    if (!c.switched_at) {
      EXPECT_TRUE(peer.switches.empty());
      continue;
    }
    ASSERT_FALSE(peer.switches.empty());
    EXPECT_EQ(peer.switches[0], std::make_pair(*c.switched_at, Tier::Low));
  }

  // Before the window's first snapshot (it skips the settling after a move down) a short
  // estimate alone moves nothing; the first snapshot short of the rate then moves at once.
  Peer waiting(Tier::Mid);
  waiting.snapshot = false;
  waiting.run(0ms, 8000ms, kMid / 2, false);
  EXPECT_TRUE(waiting.switches.empty());
  waiting.snapshot = true;
  waiting.received = rate - 1;
  waiting.judge(8000ms, kMid / 2, true);
  EXPECT_EQ(waiting.switches, (std::vector{std::make_pair(8000ms, Tier::Low)}));
}

TEST(TierPolicy, QueueOverflowMovesDownAtOnceWhileALowerTierExists) {
  struct Case {
    const char* name;
    Tier start;
    uint32_t estimate;
    std::optional<double> received;
    std::optional<Tier> target;
  };
  const Case cases[] = {
      {"estimate fits mid", Tier::High, kMid * 105 / 100, std::nullopt, Tier::Mid},
      {"received fits mid, estimate cut", Tier::High, 100'000, double(kMid * 105 / 100), Tier::Mid},
      {"nothing fits", Tier::High, 100'000, std::nullopt, Tier::Low},
      {"from mid", Tier::Mid, kMid * 2, std::nullopt, Tier::Low},
      // On the lowest tier there is nowhere to move: `decide` removes the peer.
      {"lowest tier", Tier::Low, 100'000, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.start);
    peer.received = c.received;
    // Right after creation: no hold applies.
    peer.overflow(250ms, c.estimate);
    EXPECT_FALSE(peer.removal);
    if (!c.target) {
      EXPECT_TRUE(peer.switches.empty());
      continue;
    }
    ASSERT_EQ(peer.switches.size(), 1u);
    EXPECT_EQ(peer.switches[0], std::make_pair(250ms, *c.target));
    EXPECT_EQ(peer.state.next_upgrade_at, t0 + 250ms + 30s);
    EXPECT_TRUE(peer.events.empty());
  }

  // During an upgrade trial the trial ends failed and the move goes below its fallback too
  // when nothing else fits.
  Peer peer(Tier::Mid);
  peer.state.trial = publish::UpgradeTrial{Tier::Mid, Tier::High, t0};
  peer.current = Tier::High;
  publish::Evidence evidence;
  evidence.now = t0 + 500ms;
  evidence.estimate = 100'000;
  auto judged = publish::judge_overflow(peer.state, Tier::High, peer.tiers, evidence);
  ASSERT_TRUE(judged);
  EXPECT_EQ(judged->switch_to, Tier::Low);
  EXPECT_FALSE(peer.state.trial);
  ASSERT_EQ(judged->events.size(), 1u);
  EXPECT_EQ(judged->events[0].detail, json({{"target", "high"},
                                            {"fallback", "mid"},
                                            {"passed", false},
                                            {"reason", "queueOverflow"}}));
}

TEST(TierPolicy, SeedAtASwitchNeverCutsAMeasuredEstimateOnTheWayDown) {
  struct Case {
    const char* name;
    Tier from, to;
    uint32_t rate, estimate, seed;
  };
  const Case cases[] = {
      {"down, estimate above the seed: kept", Tier::High, Tier::Mid, kMid, 1'900'000, 1'900'000},
      {"down, estimate below the seed: the seed", Tier::High, Tier::Low, kLow, 200'000, 360'000},
      {"up: the seed as written", Tier::Mid, Tier::High, kHigh, 5'000'000, 2'400'000},
      {"saturates", Tier::High, Tier::Low, 4'294'967'295u, 0, 4'294'967'295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(publish::switch_seed(c.from, c.to, c.rate, c.estimate), c.seed);
  }
}

TEST(TierPolicy, AnEstimateWobblingAroundTheKeepHeadroomDoesNotCascade) {
  // Tiers 1800/1200/600 on a clean 2 Mbit/s link: the estimate wobbles around high x 1.05
  // and dips at every keyframe (once a second) to 0.85 x what the current tier sends, the
  // estimator's back-off after a keyframe burst read as over-use.
  Peer peer(Tier::High);
  peer.tiers[Tier::High].rate = 1'800'000;
  peer.tiers[Tier::Mid].rate = 1'200'000;
  peer.tiers[Tier::Low].rate = 600'000;
  const uint32_t wobble[] = {1'950'000, 1'850'000, 1'900'000, 0};
  size_t i = 0;
  for (auto at = 0ms; at < 120'000ms; at += 250ms) {
    const uint32_t rate = peer.tiers[peer.current].rate;
    // A clean link: the window shows healthy delivery of what the tier sends.
    peer.received = double(rate);
    const uint32_t estimate = wobble[i++ % std::size(wobble)];
    peer.judge(at, estimate == 0 ? rate * 85 / 100 : estimate, true);
  }
  EXPECT_FALSE(peer.removal);
  EXPECT_TRUE(peer.switches.empty())
      << "first move to " << publish::tier_name(peer.switches[0].second) << " at "
      << peer.switches[0].first.count() << " ms";

  // An estimate that stays short does move the peer, once: the estimate fits mid.
  Peer short_link(Tier::High);
  short_link.tiers = peer.tiers;
  short_link.run(0ms, 60'000ms, 1'700'000, true);
  ASSERT_EQ(short_link.switches.size(), 1u);
  EXPECT_EQ(short_link.switches[0], std::make_pair(3000ms, Tier::Mid));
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

  // A viewer that measurably receives the low rate stays, whatever the estimate says.
  Peer receiving(Tier::Low);
  receiving.received = kLow;
  receiving.run(0ms, 15000ms, kLow / 2, false);
  EXPECT_FALSE(receiving.removal);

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

TEST(TierPolicy, TrialWaitsALittleLongerForItsFirstDeliverySnapshot) {
  const uint32_t plenty = kHigh * 115 / 100;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> snapshot_from;
    std::chrono::milliseconds judged_at;
    Tier after;
  };
  const Case cases[] = {
      {"a snapshot 1 s late: judged on it, passed", 13000ms, 13000ms, Tier::High},
      {"still none 4 s after the switch: judged without, failed", std::nullopt, 14000ms, Tier::Mid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(Tier::Mid);
    peer.run(0ms, 10250ms, plenty, true);
    ASSERT_TRUE(peer.state.trial);
    for (auto at = 10250ms; at <= 14000ms && peer.state.trial; at += 250ms) {
      const bool evidence = c.snapshot_from && at >= *c.snapshot_from;
      peer.snapshot = evidence;
      peer.judge(at, plenty, evidence);
    }
    ASSERT_EQ(peer.events.size(), 2u);
    EXPECT_EQ(peer.events[1], std::make_pair(c.judged_at, std::string("upgradeTrialFinished")));
    EXPECT_EQ(peer.current, c.after);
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

TEST(TierPolicy, APreparationThatTimesOutNeverRemovesThePeer) {
  struct Case {
    const char* name;
    bool trial;
    Tier current, prepared;
    std::vector<Tier> warm;
    std::chrono::milliseconds elapsed;
    bool fires;
    std::optional<Tier> fallback;  // the tier prepared instead
  };
  const Case cases[] = {
      {"exactly 2 s is still in time", false, Tier::High, Tier::Mid, {}, 2000ms, false, {}},
      // Nothing warm below: the peer keeps its tier and the move is prepared again.
      {"no warm tier: tried again", false, Tier::High, Tier::Mid, {}, 2001ms, true, {}},
      {"a warm tier on the way",
       false,
       Tier::High,
       Tier::Low,
       {Tier::Mid},
       2001ms,
       true,
       Tier::Mid},
      {"a warm tier below the prepared one",
       false,
       Tier::High,
       Tier::Mid,
       {Tier::Low},
       2001ms,
       true,
       Tier::Low},
      {"a trial fails and the current tier resumes",
       true,
       Tier::Mid,
       Tier::High,
       {},
       2001ms,
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tiers = three_tiers();
    for (Tier tier : c.warm) tiers[tier].warm = true;
    auto state = publish::TierState::starting(Tier::High, t0);
    state.preparing = publish::Preparation{c.prepared, t0};
    if (c.trial) state.trial = publish::UpgradeTrial{Tier::Mid, Tier::High, std::nullopt};
    const auto now = t0 + c.elapsed;
    auto judged = publish::preparation_timeout(state, c.current, tiers, now);
    ASSERT_EQ(judged.has_value(), c.fires);
    if (!c.fires) continue;
    EXPECT_FALSE(judged->removal);
    if (!c.trial) {
      EXPECT_TRUE(judged->events.empty());
      EXPECT_EQ(judged->switch_to, c.fallback);
      if (c.fallback) {
        EXPECT_FALSE(state.preparing);
      } else {
        ASSERT_TRUE(state.preparing);
        EXPECT_EQ(state.preparing->tier, c.prepared);
        EXPECT_EQ(state.preparing->since, now);
      }
      continue;
    }
    EXPECT_TRUE(judged->resume);
    EXPECT_FALSE(state.preparing);
    EXPECT_FALSE(state.trial);
    EXPECT_EQ(state.next_upgrade_at, now + 30s);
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
    std::optional<double> delay_growth;
    bool healthy;
    // Measured poor delivery: needs a snapshot, not the encoded bitrate.
    bool unhealthy;
  };
  json lossy = good;
  lossy["lossFraction"] = 0.021;
  json short_received = good;
  short_received["receivedBitrate"] = 899.0;
  const Case cases[] = {
      {"at both limits", good, 500'000.0, {}, true, false},
      {"no snapshot", std::nullopt, 500'000.0, {}, false, false},
      {"encoded bitrate unknown", good, std::nullopt, {}, false, false},
      {"encoded bitrate zero", good, 0.0, {}, false, false},
      {"loss above 2 %", lossy, 500'000.0, {}, false, true},
      {"loss above 2 %, queue steady", lossy, 500'000.0, 0.0, false, true},
      {"received below 90 % of offered", short_received, 500'000.0, {}, false, true},
      // A deep queue that keyframes fill and that drains between them: no loss, received
      // short of offered over the window, the least delay not growing.
      {"short through a steady queue", short_received, 500'000.0, 0.049, true, false},
      {"short through a growing queue", short_received, 500'000.0, 0.05, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(publish::healthy_delivery(c.snapshot, c.encoded, c.delay_growth), c.healthy);
    EXPECT_EQ(publish::unhealthy_delivery(c.snapshot, c.delay_growth), c.unhealthy);
  }
}

TEST(TierPolicy, PreferWarm) {
  struct Case {
    const char* name;
    Tier current, target;
    std::vector<Tier> warm;
    Tier prepared;
  };
  const Case cases[] = {
      {"target warm", Tier::High, Tier::Low, {Tier::Low, Tier::Mid}, Tier::Low},
      {"target stopped, next lower warm", Tier::High, Tier::Low, {Tier::Mid}, Tier::Mid},
      {"nothing warm: the target", Tier::High, Tier::Low, {}, Tier::Low},
      // A warm tier below the target fits less than the link carries: not taken here.
      {"only a tier below the target warm", Tier::High, Tier::Mid, {Tier::Low}, Tier::Mid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tiers = three_tiers();
    for (Tier tier : c.warm) tiers[tier].warm = true;
    EXPECT_EQ(publish::prefer_warm(c.current, c.target, tiers), c.prepared);
  }
}

// One tick's facts of a connected, paced peer with feedback.
publish::PeerFacts facts(std::optional<Tier> tier, std::chrono::milliseconds at,
                         uint32_t estimate) {
  publish::PeerFacts peer;
  peer.tier = tier;
  peer.connected = true;
  peer.created_at = t0;
  peer.paced = true;
  peer.feedback_events = 10;
  peer.evidence.now = t0 + at;
  peer.evidence.estimate = estimate;
  peer.evidence.negotiated_level = 0x28;
  return peer;
}

TEST(Decide, OnePeerOneTick) {
  using publish::Fate;
  using Overflows = publish::Overflows;
  struct Case {
    const char* name;
    std::optional<Tier> tier;
    Overflows overflows;
    std::optional<Tier> preparing;  // with a preparation started at t0
    std::optional<publish::PreparedFacts> prepared;
    std::vector<Tier> warm;
    std::chrono::milliseconds at;
    Fate fate;
    std::optional<Tier> decided_tier;
    std::string reason;
    bool connected = true;
  };
  const publish::PreparedFacts ready{true, true, false};
  const publish::PreparedFacts refused{true, false, false};
  const publish::PreparedFacts above{true, false, true};
  const Case cases[] = {
      {"steady", Tier::High, {}, {}, {}, {}, 500ms, Fate::Stay, {}, ""},
      // Overflows: down at once while a lower tier exists, out only from the lowest.
      {"overflow on high: best fit",
       Tier::High,
       {1, 0},
       {},
       {},
       {},
       500ms,
       Fate::Prepare,
       Tier::Low,
       ""},
      {"overflow on high: the warm tier on the way",
       Tier::High,
       {1, 0},
       {},
       {},
       {Tier::Mid},
       500ms,
       Fate::Prepare,
       Tier::Mid,
       ""},
      {"overflow on the lowest tier",
       Tier::Low,
       {1, 0},
       {},
       {},
       {},
       500ms,
       Fate::Remove,
       {},
       "pacingQueueLimit"},
      {"retransmission overflow on the lowest tier",
       Tier::Low,
       {0, 1},
       {},
       {},
       {},
       500ms,
       Fate::Remove,
       {},
       "rtxQueueLimit"},
      {"overflow of an untiered peer",
       std::nullopt,
       {1, 0},
       {},
       {},
       {},
       500ms,
       Fate::Remove,
       {},
       "pacingQueueLimit"},
      // A move down already prepared answers an overflow: no new target, no removal.
      {"overflow while a move down is prepared",
       Tier::High,
       {1, 0},
       Tier::Mid,
       {},
       {},
       500ms,
       Fate::Stay,
       {},
       ""},
      {"overflow while moving down, then ready",
       Tier::High,
       {1, 0},
       Tier::Mid,
       ready,
       {},
       500ms,
       Fate::Switch,
       Tier::Mid,
       ""},
      {"overflow while an upgrade is prepared",
       Tier::Mid,
       {1, 0},
       Tier::High,
       {},
       {},
       500ms,
       Fate::Prepare,
       Tier::Low,
       ""},
      // Preparations.
      {"prepared tier not producing yet",
       Tier::High,
       {},
       Tier::Mid,
       {},
       {},
       500ms,
       Fate::Stay,
       {},
       ""},
      {"prepared tier ready",
       Tier::High,
       {},
       Tier::Mid,
       ready,
       {},
       500ms,
       Fate::Switch,
       Tier::Mid,
       ""},
      {"prepared tier refused", Tier::High, {}, Tier::Mid, refused, {}, 500ms, Fate::Stay, {}, ""},
      {"receiving above the answer's level",
       Tier::High,
       {},
       Tier::Mid,
       above,
       {},
       500ms,
       Fate::Prepare,
       Tier::Low,
       ""},
      {"above the level, nothing lower",
       Tier::Mid,
       {},
       Tier::Low,
       above,
       {},
       500ms,
       Fate::Remove,
       {},
       "negotiatedCodecUnavailable"},
      {"move down timed out, nothing warm",
       Tier::High,
       {},
       Tier::Mid,
       {},
       {},
       2500ms,
       Fate::Stay,
       {},
       ""},
      {"move down timed out, a warm tier",
       Tier::High,
       {},
       Tier::Low,
       {},
       {Tier::Mid},
       2500ms,
       Fate::Prepare,
       Tier::Mid,
       ""},
      // Negotiation.
      {"not connected yet", Tier::High, {}, {}, {}, {}, 15000ms, Fate::Stay, {}, "", false},
      {"never connected",
       Tier::High,
       {},
       {},
       {},
       {},
       15001ms,
       Fate::Remove,
       {},
       "negotiationTimeout",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tiers = three_tiers();
    for (Tier tier : c.warm) tiers[tier].warm = true;
    auto state = publish::TierState::starting(Tier::High, t0);
    if (c.preparing) state.preparing = publish::Preparation{*c.preparing, t0};
    auto peer = facts(c.tier, c.at, 100'000);
    peer.connected = c.connected;
    peer.overflows = c.overflows;
    peer.prepared = c.prepared;
    auto decided = publish::decide(state, peer, tiers);
    ASSERT_TRUE(decided) << decided.error();
    EXPECT_EQ(decided->fate, c.fate);
    EXPECT_EQ(decided->tier, c.decided_tier);
    EXPECT_EQ(decided->reason, c.reason);
    // The same counts the next tick are no news.
    peer.evidence.now += 250ms;
    peer.prepared.reset();
    if (c.overflows.total() > 0 && c.fate != Fate::Remove) {
      auto again = publish::decide(state, peer, tiers);
      ASSERT_TRUE(again);
      EXPECT_NE(again->fate, Fate::Remove);
      EXPECT_TRUE(again->why.empty()) << again->why;
    }
  }
}

// A link that collapses under a viewer on high while no lower encoder ever produces: each
// tick its queue overflows and every preparation times out. It is never removed while a
// lower tier exists; once mid produces it switches there.
TEST(Decide, NeverRemovedWhileALowerTierExists) {
  auto tiers = three_tiers();
  auto state = publish::TierState::starting(Tier::High, t0);
  Tier current = Tier::High;
  publish::Overflows overflows;
  std::vector<std::string> moves;
  for (auto at = 0ms; at < 20000ms; at += 250ms) {
    overflows.pacing += 1;
    auto peer = facts(current, at, 100'000);
    peer.overflows = overflows;
    if (state.preparing) peer.prepared = publish::PreparedFacts{};
    auto decided = publish::decide(state, peer, tiers);
    ASSERT_TRUE(decided) << decided.error();
    ASSERT_NE(decided->fate, publish::Fate::Remove) << decided->reason << " at " << at.count();
    if (decided->fate == publish::Fate::Prepare) {
      state.preparing = publish::Preparation{*decided->tier, t0 + at};
      moves.emplace_back(decided->why);
    }
  }
  // The overflow was judged once; the stopped target was then tried again, never replaced.
  EXPECT_EQ(moves, std::vector<std::string>{"queue overflow"});
  ASSERT_TRUE(state.preparing);
  EXPECT_EQ(state.preparing->tier, Tier::Low);

  // Mid starts producing: the next timeout falls back to it, and the peer switches there.
  tiers[Tier::Mid].warm = true;
  std::optional<Tier> switched;
  for (auto at = 20000ms; at < 23000ms && !switched; at += 250ms) {
    auto peer = facts(current, at, 100'000);
    peer.overflows = overflows;
    peer.prepared =
        publish::PreparedFacts{state.preparing && state.preparing->tier == Tier::Mid,
                               state.preparing && state.preparing->tier == Tier::Mid, false};
    auto decided = publish::decide(state, peer, tiers);
    ASSERT_TRUE(decided) << decided.error();
    ASSERT_NE(decided->fate, publish::Fate::Remove);
    if (decided->fate == publish::Fate::Prepare) {
      state.preparing = publish::Preparation{*decided->tier, t0 + at};
    } else if (decided->fate == publish::Fate::Switch) {
      switched = decided->tier;
    }
  }
  EXPECT_EQ(switched, Tier::Mid);

  // On the lowest tier the next overflow removes it.
  publish::switched(state, Tier::Low, t0 + 24s);
  overflows.pacing += 1;
  auto peer = facts(Tier::Low, 24250ms, 100'000);
  peer.overflows = overflows;
  auto decided = publish::decide(state, peer, tiers);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->fate, publish::Fate::Remove);
  EXPECT_EQ(decided->reason, "pacingQueueLimit");
}

}  // namespace
