// The silence rule for connected transports.
#include "publish/liveness.hpp"

namespace publish {

bool Liveness::silent(bool connected, uint64_t received, TimePoint now) {
  if (!connected) {
    since_.reset();
    return false;
  }
  if (!since_ || received != received_) {
    since_ = now;
    received_ = received;
    return false;
  }
  return now - *since_ >= kTransportSilence;
}

}  // namespace publish
