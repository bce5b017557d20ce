// The pacer's leaky-bucket budget on a hand-set clock: the wait after a send, the burst
// allowance, how much idle time is banked, rate changes and rate 0.
#include <gtest/gtest.h>

#include "core/pacing_budget.hpp"

namespace rsrtp::gcc {
namespace {

constexpr Nanos kT0 = 5 * kSecond;  // any origin: the budget only looks at differences
// 800 kbit/s = 100 bytes per ms; the allowance is 10 ms of it, 1000 bytes.
constexpr std::uint64_t kRate = 800'000;

constexpr Nanos ms(double value) {
  return static_cast<Nanos>(value * kMillisecond);
}

TEST(GccBwePacingBudget, WaitAfterSendIsTheDebtAboveTheAllowance) {
  PacingBudget budget;
  EXPECT_EQ(budget.wait_time(kT0, kRate), 0);
  budget.on_sent(1200, kT0, kRate);
  // 1200 bytes owed, 1000 allowed: 200 bytes at 100 bytes/ms.
  EXPECT_EQ(budget.wait_time(kT0, kRate), ms(2));
  EXPECT_EQ(budget.wait_time(kT0 + ms(0.5), kRate), ms(1.5));
  EXPECT_EQ(budget.wait_time(kT0 + ms(2), kRate), 0);
  // Sending at the moment the wait ends keeps the pace exact: one 1200-byte packet per 12 ms.
  budget.on_sent(1200, kT0 + ms(2), kRate);
  EXPECT_EQ(budget.wait_time(kT0 + ms(2), kRate), ms(12));
}

// After any amount of idle time a burst of the allowance plus one packet may leave at once,
// and no more: idle time is banked only up to the allowance.
TEST(GccBwePacingBudget, IdleTimeBanksOnlyTheAllowance) {
  for (const Nanos idle : {Nanos{0}, ms(10), ms(50), 10 * kSecond}) {
    PacingBudget budget;
    budget.on_sent(1200, kT0, kRate);
    const Nanos start = kT0 + ms(12) + idle;  // the first packet paid off, then idle
    int sent_at_once = 0;
    while (budget.wait_time(start, kRate) == 0 && sent_at_once < 100) {
      budget.on_sent(300, start, kRate);
      ++sent_at_once;
    }
    // 300-byte packets: 0, 300, 600, 900 owed are within 1000, so four leave; the fifth waits
    // for the 200 bytes over the allowance.
    EXPECT_EQ(sent_at_once, 4) << "idle " << idle;
    EXPECT_EQ(budget.wait_time(start, kRate), ms(2)) << "idle " << idle;
  }
}

// Over a long run at the pacing rate the output is rate x time + allowance + one packet.
TEST(GccBwePacingBudget, LongRunKeepsTheRate) {
  PacingBudget budget;
  Nanos now = kT0;
  std::uint64_t bytes = 0;
  while (now < kT0 + kSecond) {
    const Nanos wait = budget.wait_time(now, kRate);
    if (wait > 0) {
      now += wait;
      continue;
    }
    budget.on_sent(1200, now, kRate);
    bytes += 1200;
  }
  // 100,000 bytes in the second, the allowance and the packet sent at its end.
  EXPECT_GE(bytes, 100'000u);
  EXPECT_LE(bytes, 100'000u + 1000 + 1200);
}

// A new rate applies from the moment it is passed: the debt drains at the old rate until
// then and at the new one afterwards.
TEST(GccBwePacingBudget, RateChangeAppliesFromThen) {
  PacingBudget budget;
  budget.on_sent(3000, kT0, kRate);  // 2000 over the allowance: 20 ms at 800 kbit/s
  EXPECT_EQ(budget.wait_time(kT0 + ms(10), kRate), ms(10));
  // Doubled at 10 ms: 2000 bytes owed, 2000 allowed now.
  EXPECT_EQ(budget.wait_time(kT0 + ms(10), 2 * kRate), 0);
}

// At rate 0 nothing beyond the allowance leaves; the task re-evaluates within a second (and
// at once when woken by a new rate). Time spent at rate 0 pays nothing off.
TEST(GccBwePacingBudget, RateZeroHoldsPackets) {
  PacingBudget budget;
  EXPECT_EQ(budget.wait_time(kT0, 0), 0);
  budget.on_sent(1200, kT0, 0);
  EXPECT_EQ(budget.wait_time(kT0 + 10 * kSecond, 0), kSecond);
  EXPECT_EQ(budget.wait_time(kT0 + 10 * kSecond, kRate), ms(2));
}

// The reset forgets the debt; a clock running backwards never adds to it.
TEST(GccBwePacingBudget, ResetAndClockGoingBack) {
  PacingBudget budget;
  budget.on_sent(5000, kT0, kRate);
  EXPECT_EQ(budget.wait_time(kT0 - ms(5), kRate), ms(40));
  budget.reset();
  EXPECT_EQ(budget.wait_time(kT0, kRate), 0);
}

TEST(GccBwePacingBudget, PacingRateIsAMultipleOfTheEstimate) {
  EXPECT_EQ(pacing_rate(1'000'000), 2'500'000u);
  EXPECT_EQ(pacing_rate(0), 0u);
  EXPECT_EQ(pacing_rate(4'294'967'295u), 10'737'418'237u);  // wider than 32 bits
}

}  // namespace
}  // namespace rsrtp::gcc
