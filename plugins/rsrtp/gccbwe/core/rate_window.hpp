// Bitrate of the packets seen over a sliding time window (received rate R_hat of the
// rate controller, measured on the peer's arrival clock).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "types.hpp"

namespace rsrtp::gcc {

class RateWindow {
 public:
  explicit RateWindow(Nanos span) : span_(span) {}
  void add(Nanos at, std::uint32_t bytes);
  // bit/s over the window ending at the newest sample; absent until the window has a
  // quarter of its span covered, so that a handful of packets does not read as a rate.
  std::optional<double> rate() const;
  void reset() { samples_.clear(), bytes_ = 0; }

 private:
  struct Sample {
    Nanos at;
    std::uint32_t bytes;
  };
  Nanos span_;
  std::deque<Sample> samples_;
  std::uint64_t bytes_ = 0;
};

}  // namespace rsrtp::gcc
