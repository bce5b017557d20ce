// Groups reported packets into send bursts and yields the delay variation between bursts.
#pragma once

#include <optional>

#include "types.hpp"

namespace rsrtp::gcc {

// Change between two consecutive packet groups, in milliseconds.
struct GroupDelta {
  double send_delta_ms = 0;     // last send time of this group minus that of the previous one
  double arrival_delta_ms = 0;  // the same for the arrival times
  Nanos arrival = 0;            // arrival of this group's last packet (peer clock)
  // The group's first packet waited in the pacer behind the one before it: the group is part
  // of a train the pacer sent at its own rate, not at the source's pace.
  bool paced = false;
};

// A group holds the packets sent within 5 ms of its first one; a packet that arrives within
// 5 ms of the group's last one and earlier than its send spacing predicts (it queued behind
// the group) joins it too, so a burst released by a queue is not mistaken for congestion.
class ArrivalGrouper {
 public:
  // Feeds one received packet, in send order, and whether it left the pacer right behind the
  // packet before it; returns the delta when a group is completed.
  std::optional<GroupDelta> add(Nanos send, Nanos arrival, std::uint32_t size, bool paced);
  void reset();

 private:
  struct Group {
    Nanos first_send = 0;
    Nanos last_send = 0;
    Nanos first_arrival = 0;
    Nanos last_arrival = 0;
    std::uint64_t bytes = 0;
    bool paced = false;
  };
  bool belongs_to_current(Nanos send, Nanos arrival) const;

  std::optional<Group> current_;
  std::optional<Group> previous_;
};

}  // namespace rsrtp::gcc
