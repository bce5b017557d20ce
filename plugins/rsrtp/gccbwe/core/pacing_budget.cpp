// Leaky-bucket pacing budget.
#include "pacing_budget.hpp"

#include <algorithm>
#include <cmath>

namespace rsrtp::gcc {
namespace {

// Bytes sent at `rate_bps` in `span`; products first, so that round figures stay exact.
double bytes_in(std::uint64_t rate_bps, Nanos span) {
  return static_cast<double>(rate_bps) * static_cast<double>(span) / 8e9;
}

constexpr Nanos kSendSlack = 500'000;

}  // namespace

bool paced_behind(Nanos gap, std::uint32_t size, std::uint64_t pacing_bps) {
  // At rate 0 the packet time is 0, so only gaps within the 0.5 ms slack count as paced. Example:
  // 1200 bytes at 2.5 Mbit/s take 3.84 ms, so gaps up to 8.18 ms count.
  const double packet_time =
      pacing_bps > 0 ? static_cast<double>(size) * 8e9 / static_cast<double>(pacing_bps) : 0;
  return gap <= static_cast<Nanos>(2 * packet_time) + kSendSlack;
}

void PacingBudget::drain(Nanos now, std::uint64_t rate_bps) {
  // The first call (last_ at -1) only sets the clock, and a `now` earlier than last_ drains
  // nothing.
  if (last_ >= 0 && now > last_) {
    debt_bytes_ = std::max(0.0, debt_bytes_ - bytes_in(rate_bps, now - last_));
  }
  if (now > last_) last_ = now;
}

Nanos PacingBudget::wait_time(Nanos now, std::uint64_t rate_bps) {
  drain(now, rate_bps);
  const double allowance = bytes_in(rate_bps, kBurstTime);
  // Example: 3750 bytes owed at 1 Mbit/s, with an allowance of 1250, gives a wait of 2500 x 8e9 /
  // 1e6 ns, which is 20 ms.
  if (debt_bytes_ <= allowance) return 0;
  if (rate_bps == 0) return kSecond;
  return static_cast<Nanos>(std::ceil((debt_bytes_ - allowance) * 8e9 / rate_bps));
}

void PacingBudget::on_sent(std::uint32_t bytes, Nanos now, std::uint64_t rate_bps) {
  // Draining first keeps the elapsed idle time from paying for the bytes sent now.
  drain(now, rate_bps);
  debt_bytes_ += bytes;
}

}  // namespace rsrtp::gcc
