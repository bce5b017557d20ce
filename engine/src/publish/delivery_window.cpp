// The window of recent deliveries and its snapshot.
#include "publish/delivery_window.hpp"

namespace publish {

void DeliveryWindow::record(uint64_t local_ts, uint32_t seqnum, uint32_t size,
                            std::optional<uint64_t> remote_ts,
                            std::chrono::steady_clock::time_point now) {
  deliveries_.push_back({local_ts, seqnum, size, remote_ts, now});
}

std::optional<nlohmann::json> DeliveryWindow::snapshot(
    std::chrono::steady_clock::time_point now) const {
  (void)now;
  return std::nullopt;
}

void DeliveryWindow::reset(uint64_t floor_ns) {
  deliveries_.clear();
  floor_ns_ = floor_ns;
}

size_t DeliveryWindow::size() const {
  return deliveries_.size();
}

}  // namespace publish
