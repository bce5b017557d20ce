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
  // One observation per tick: whether the transport is connected and how many packets it
  // has received so far. True once it has stayed connected with an unchanged count for
  // kTransportSilence; silence is measured only while connected.
  bool silent(bool connected, uint64_t received, TimePoint now);

 private:
  std::optional<TimePoint> since_;
  uint64_t received_ = 0;
};

}  // namespace publish
