// The sender's recent packet deliveries as the congestion controller saw them, and the
// rates and delays a snapshot of them shows. Pure: the caller passes the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include <nlohmann/json.hpp>

namespace publish {

class DeliveryWindow {
 public:
  void record(uint64_t local_ts, uint32_t seqnum, uint32_t size, std::optional<uint64_t> remote_ts,
              std::chrono::steady_clock::time_point now);
  std::optional<nlohmann::json> snapshot(std::chrono::steady_clock::time_point now) const;
  void reset(uint64_t floor_ns);
  size_t size() const;

 private:
  struct Delivery {
    uint64_t local_ts;
    uint32_t seqnum;
    uint32_t size;
    std::optional<uint64_t> remote_ts;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Delivery> deliveries_;
  uint64_t floor_ns_ = 0;
};

}  // namespace publish
