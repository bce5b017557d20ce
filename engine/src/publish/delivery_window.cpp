// The window of recent deliveries and its snapshot.
#include "publish/delivery_window.hpp"

#include <algorithm>

namespace publish {
namespace {

// Both the local span and the remote-timestamp spread must reach one second, in nanoseconds,
// before rates are reported.
constexpr uint64_t kMinSpanNs = 1'000'000'000;
constexpr size_t kMinSamples = 16;
// A snapshot is withheld once a second has passed without a new greatest key.
constexpr auto kMaxStaleness = std::chrono::seconds(1);

}  // namespace

// Samples are keyed by (local timestamp, sequence number), so equal timestamps with different
// seqnums are kept apart. A repeated key keeps its first size and only fills in a missing remote
// timestamp. Anything below floor_, which reset sets, is dropped.
void DeliveryWindow::record(uint64_t local_ts, uint32_t seqnum, uint32_t size,
                            std::optional<uint64_t> remote_ts,
                            std::chrono::steady_clock::time_point now) {
  if (local_ts < floor_) return;
  const Key key{local_ts, seqnum};
  // Only a key beyond all others counts as progress. Late or repeated records do not refresh the
  // snapshot's freshness.
  if (samples_.empty() || key > samples_.rbegin()->first) last_advance_ = now;
  auto [found, inserted] = samples_.try_emplace(key, Sample{size, remote_ts});
  if (!inserted && !found->second.remote_ts) found->second.remote_ts = remote_ts;
  // samples_ cannot be empty after the insert, so trim may read its ends.
  trim();
}

void DeliveryWindow::trim() {
  const uint64_t greatest = samples_.rbegin()->first.first;
  // Keeps the lower bound at 0 while the greatest timestamp is still under kSpanNs, where the
  // subtraction would wrap.
  const uint64_t oldest_kept = greatest < kSpanNs ? 0 : greatest - kSpanNs;
  while (samples_.begin()->first.first < oldest_kept) samples_.erase(samples_.begin());
  while (samples_.size() > kMaxSamples) samples_.erase(samples_.begin());
}

// Returns nothing unless the window is fresh, has at least 16 samples, spans at least 1 s locally,
// and its received samples spread over at least 1 s remotely.
std::optional<nlohmann::json> DeliveryWindow::snapshot(
    std::chrono::steady_clock::time_point now) const {
  if (!last_advance_ || now - *last_advance_ > kMaxStaleness) return std::nullopt;
  if (samples_.size() < kMinSamples) return std::nullopt;
  const uint64_t local_span = samples_.rbegin()->first.first - samples_.begin()->first.first;
  if (local_span < kMinSpanNs) return std::nullopt;

  uint64_t all_bytes = 0;
  uint64_t received_bytes = 0;
  uint64_t received = 0;
  uint64_t remote_min = UINT64_MAX;
  uint64_t remote_max = 0;
  for (const auto& [key, sample] : samples_) {
    all_bytes += sample.size;
    if (!sample.remote_ts) continue;
    received_bytes += sample.size;
    received += 1;
    remote_min = std::min(remote_min, *sample.remote_ts);
    remote_max = std::max(remote_max, *sample.remote_ts);
  }
  if (received == 0 || remote_max - remote_min < kMinSpanNs) return std::nullopt;

  const double count = static_cast<double>(samples_.size());
  // Bitrates are bytes times 8e9 over a span in nanoseconds. For example, 250000 bytes over 2e9 ns
  // gives 1,000,000 bit/s. lossFraction is the share of samples without a remote timestamp: 2
  // missing of 20 gives 0.1.
  return nlohmann::json{
      {"receivedBitrate",
       static_cast<double>(received_bytes) * 8e9 / static_cast<double>(remote_max - remote_min)},
      {"offeredBitrate", static_cast<double>(all_bytes) * 8e9 / static_cast<double>(local_span)},
      {"lossFraction", (count - static_cast<double>(received)) / count},
      {"samples", samples_.size()}};
}

// Splits the window at the midpoint of its local span and takes the smallest remote-minus-local
// delay in each half. The result is the later half's minimum minus the earlier half's, in seconds,
// so any fixed offset between the two clocks cancels. For example, 50 ms and 80 ms give 0.03.
std::optional<double> DeliveryWindow::delay_growth() const {
  if (samples_.size() < kMinSamples) return std::nullopt;
  const uint64_t first = samples_.begin()->first.first;
  const uint64_t last = samples_.rbegin()->first.first;
  if (last - first < kMinSpanNs) return std::nullopt;
  const uint64_t middle = first + (last - first) / 2;
  std::optional<int64_t> earlier;
  std::optional<int64_t> later;
  for (const auto& [key, sample] : samples_) {
    if (!sample.remote_ts) continue;
    const int64_t delay = static_cast<int64_t>(*sample.remote_ts - key.first);
    // A sample exactly at the midpoint goes to the later half.
    auto& least = key.first < middle ? earlier : later;
    least = least ? std::min(*least, delay) : delay;
  }
  if (!earlier || !later) return std::nullopt;
  return static_cast<double>(*later - *earlier) / 1e9;
}

// After a reset, records with local timestamps below floor_ns are ignored, and snapshots wait for
// a fresh advance.
void DeliveryWindow::reset(uint64_t floor_ns) {
  samples_.clear();
  last_advance_.reset();
  floor_ = floor_ns;
}

size_t DeliveryWindow::size() const {
  return samples_.size();
}

}  // namespace publish
