// Notices a viewer that went away without closing: webrtcbin keeps such a transport
// "connected" indefinitely (its ICE agent runs without consent freshness), so a connected
// transport that has received nothing for a while counts as closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "publish/admission.hpp"

namespace publish {

// A receiving viewer sends RTCP reports every few seconds (at most 7.5 s apart with the
// default 5 s interval and its randomisation), so 10 s of silence means it is gone.
inline constexpr std::chrono::seconds kTransportSilence{10};

class Liveness {
 public:
  enum class Verdict { Live, TransportClosed, DeliveryFailed };

  // One observation per tick: whether the transport is connected, how many packets it has
  // received so far and whether the peer's delivery has failed (its queues overflowed).
  // TransportClosed once it has stayed connected with an unchanged count for
  // kTransportSilence; silence is measured only while connected. A vanished viewer also
  // overflows the peer's queues, within seconds, as its feedback stops: so a delivery failure
  // on a connected transport counts only once the viewer shows it is still there (a packet
  // after the failure), and otherwise waits for the silence verdict.
  Verdict observe(bool connected, uint64_t received, bool delivery_failed, TimePoint now);

 private:
  std::optional<TimePoint> since_;
  uint64_t received_ = 0;
  std::optional<uint64_t> received_at_failure_;
};

}  // namespace publish
