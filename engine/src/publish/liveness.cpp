// The silence rule for connected transports.
#include "publish/liveness.hpp"

namespace publish {

Liveness::Verdict Liveness::observe(bool connected, uint64_t received, bool delivery_failed,
                                    TimePoint now) {
  if (!connected) {
    since_.reset();
    received_at_failure_.reset();
    return delivery_failed ? Verdict::DeliveryFailed : Verdict::Live;
  }
  if (!since_ || received != received_) {
    since_ = now;
    received_ = received;
  } else if (now - *since_ >= kTransportSilence) {
    return Verdict::TransportClosed;
  }
  if (!delivery_failed) return Verdict::Live;
  if (!received_at_failure_) {
    received_at_failure_ = received;
    return Verdict::Live;
  }
  return received != *received_at_failure_ ? Verdict::DeliveryFailed : Verdict::Live;
}

}  // namespace publish
