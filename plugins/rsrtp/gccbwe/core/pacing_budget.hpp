// Leaky-bucket budget of the pacer: a packet may leave while the bytes sent ahead of the
// pacing rate stay within a small burst allowance, so that over any window the output is at
// most rate x window + the allowance + one packet.
//
// The pacing rate is a multiple of the estimate, not the estimate itself. A video source is
// bursty: a keyframe is many times a delta frame, and after a tier switch the old stream's
// packets are still queued. Paced at exactly the estimate, such a backlog drains only at
// estimate - source rate, which is nothing when the estimate sits at the source rate; it
// then adds its whole length to the latency of every later frame and grows without bound
// whenever the estimate dips below the source. At 2.5 x the estimate a keyframe leaves in a
// fraction of a frame interval, the bottleneck queue absorbs the short burst, and the
// average rate is still the source's own. The pacer thus only keeps the bursts from
// reaching the link at line rate; the estimate is what bounds the sender over seconds.
#pragma once

#include <cstdint>

#include "types.hpp"

namespace rsrtp::gcc {

inline constexpr double kPacingFactor = 2.5;

// The rate the pacer sends at for a given estimate, in bit/s (wider than the estimate's
// 32 bits: 2.5 x 4294967295 does not fit).
constexpr std::uint64_t pacing_rate(std::uint32_t estimate_bps) {
  return static_cast<std::uint64_t>(kPacingFactor * estimate_bps);
}

// Whether a packet that left `gap` after the packet before it waited for the pacing budget
// behind that one (no later than twice the time of `size` bytes, the larger of the two
// packets, at the pacing rate, plus timer slack) rather than for the source: it is part of a
// train the pacer sent at its own rate.
bool paced_behind(Nanos gap, std::uint32_t size, std::uint64_t pacing_bps);

class PacingBudget {
 public:
  // Allowance for bursts and for idle time: 10 ms at the pacing rate. A handful of packets
  // of a frame may leave together, and a pacing task that woke up a little late sends what
  // it owes at once; longer idle time is not banked, so a sender that was quiet for a
  // second cannot then flood the link with a second's worth of data.
  static constexpr Nanos kBurstTime = 10 * kMillisecond;

  // How long to wait at `now` before a packet may be sent at `rate_bps` (0: send now; at
  // rate 0, a second, to be re-evaluated when the rate changes).
  Nanos wait_time(Nanos now, std::uint64_t rate_bps);
  void on_sent(std::uint32_t bytes, Nanos now, std::uint64_t rate_bps);
  void reset() { debt_bytes_ = 0, last_ = -1; }

 private:
  void drain(Nanos now, std::uint64_t rate_bps);

  double debt_bytes_ = 0;
  Nanos last_ = -1;
};

}  // namespace rsrtp::gcc
