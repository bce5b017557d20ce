// The last 2 s of per-packet congestion-control feedback of one peer, and the received and
// offered rates and loss it shows. Pure: the caller passes the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace publish {

class DeliveryWindow {
 public:
  static constexpr size_t kMaxSamples = 2048;
  static constexpr uint64_t kSpanNs = 2'000'000'000;

  // One reported packet: `remote_ts` absent means reported lost. Packets sent before the
  // floor are ignored; a lost packet becomes received when a later report carries its
  // remote time, never the other way round.
  void record(uint64_t local_ts, uint32_t seqnum, uint32_t size, std::optional<uint64_t> remote_ts,
              std::chrono::steady_clock::time_point now);
  // {"lossFraction", "offeredBitrate", "receivedBitrate", "samples"}, or nothing while the
  // window holds too little or too stale evidence.
  std::optional<nlohmann::json> snapshot(std::chrono::steady_clock::time_point now) const;
  // How much the queueing delay grew across the window, in seconds: the least one-way delay
  // (remote minus local time) of the packets sent in its later half minus the least of those
  // sent in its earlier half. A queue that keyframes fill and that drains between them keeps
  // its least delay; a link that carries less than it is offered keeps raising it. Nothing
  // under the same conditions as the snapshot.
  std::optional<double> delay_growth() const;
  // Forgets every sample and ignores packets sent before `floor_ns` from now on.
  void reset(uint64_t floor_ns);
  size_t size() const;

 private:
  struct Sample {
    uint32_t size;
    std::optional<uint64_t> remote_ts;
  };
  using Key = std::pair<uint64_t, uint32_t>;  // (local-ts, seqnum)

  void trim();

  std::map<Key, Sample> samples_;
  uint64_t floor_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_advance_;
};

}  // namespace publish
