// Capacity evidence from the pacer's own bursts. The pacer sends a large frame (a keyframe)
// back to back at the pacing rate, a multiple of the estimate; the rate at which such a
// train arrives at the peer is what the path delivered while it lasted: the pacing rate when
// the path has room for it, the bottleneck's rate when it has not. Either way it is a rate
// the link has carried, measured without sending a byte more than the media itself.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "types.hpp"

namespace rsrtp::gcc {

class BurstCapacity {
 public:
  // Feeds one received packet, in send order, with the pacing rate in force (bit/s).
  void add(Nanos send, Nanos arrival, std::uint32_t size, std::uint64_t pacing_bps);
  // The lower of the last two trains' arrival rates (bit/s), when both ended within a few
  // seconds of `now` (send clock): one train that arrived compressed does not count alone.
  std::optional<double> rate(Nanos now) const;
  // Forgets the trains: after a back-off, what they showed before it is no longer trusted.
  void reset();

 private:
  struct Train {
    Nanos last_send = 0;
    std::uint32_t last_size = 0;
    Nanos first_arrival = 0;
    Nanos last_arrival = 0;
    std::uint64_t bytes = 0;  // after the first packet: the first one only marks the start
    int packets = 1;
  };
  struct Measured {
    Nanos at;  // send time of the train's last packet
    double bps;
  };
  void finish();

  std::optional<Train> current_;
  std::deque<Measured> trains_;
};

}  // namespace rsrtp::gcc
