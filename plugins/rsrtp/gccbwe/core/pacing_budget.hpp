// Leaky-bucket budget of the pacer: a packet may leave while the bytes sent ahead of the
// pacing rate stay within a small burst allowance, so that over any window the output is at
// most rate x window + the allowance + one packet.
#pragma once

#include <cstdint>

#include "types.hpp"

namespace rsrtp::gcc {

class PacingBudget {
 public:
  // Allowance for bursts: 10 ms at the pacing rate, which lets a handful of packets of a
  // frame leave together at video rates while keeping the link queue short.
  static constexpr Nanos kBurstTime = 10 * kMillisecond;

  // How long to wait at `now` before a packet may be sent at `rate_bps` (0: send now).
  Nanos wait_time(Nanos now, std::uint32_t rate_bps);
  void on_sent(std::uint32_t bytes, Nanos now, std::uint32_t rate_bps);
  void reset() { debt_bytes_ = 0, last_ = -1; }

 private:
  void drain(Nanos now, std::uint32_t rate_bps);

  double debt_bytes_ = 0;
  Nanos last_ = -1;
};

}  // namespace rsrtp::gcc
