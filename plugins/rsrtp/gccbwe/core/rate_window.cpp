// Sliding-window bitrate measurement.
#include "rate_window.hpp"

namespace rsrtp::gcc {

void RateWindow::add(Nanos at, std::uint32_t bytes) {
  if (!samples_.empty() && at < samples_.back().at) at = samples_.back().at;  // keep it ordered
  samples_.push_back({at, bytes});
  bytes_ += bytes;
  while (samples_.size() > 1 && samples_.front().at <= at - span_) {
    bytes_ -= samples_.front().bytes;
    samples_.pop_front();
  }
}

std::optional<double> RateWindow::rate() const {
  if (samples_.size() < 2) return std::nullopt;
  const Nanos covered = samples_.back().at - samples_.front().at;
  if (covered < span_ / 4) return std::nullopt;
  // The oldest sample marks the start of the interval; its own bytes arrived before it.
  const auto bytes = bytes_ - samples_.front().bytes;
  return static_cast<double>(bytes) * 8.0 * kSecond / static_cast<double>(covered);
}

}  // namespace rsrtp::gcc
