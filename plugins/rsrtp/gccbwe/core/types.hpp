// Plain value types shared by the pieces of the GCC bandwidth estimator (no GStreamer here).
#pragma once

#include <cstdint>
#include <optional>

namespace rsrtp::gcc {

// Nanoseconds on some monotonic time line; each use says which clock.
using Nanos = std::int64_t;

constexpr Nanos kMillisecond = 1'000'000;
constexpr Nanos kSecond = 1'000'000'000;

// One packet of a transport-wide congestion-control report: when we sent it (local clock),
// when the peer received it (the peer's clock, absent if lost), and its size in bytes.
struct PacketReport {
  std::uint32_t seqnum = 0;
  Nanos local_ts = 0;
  std::optional<Nanos> remote_ts;
  std::uint32_t size = 0;
  bool lost = false;
};

// How the delay-based controller smooths the inter-group delay variation.
enum class DelayEstimator { kKalman, kLinearRegression };

// What the over-use detector concludes from the latest delay gradient.
enum class BandwidthUsage { kNormal, kUnderusing, kOverusing };

}  // namespace rsrtp::gcc
