// A link and a feedback loop in simulated time for the estimator: a sender paced at the
// estimate (or at a fixed application rate), a bottleneck with a token rate, a bounded
// drop-tail queue, a fixed one-way delay and seeded random loss, and a receiver that reports
// every packet's fate every 50 ms, as transport-wide feedback does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "core/estimator.hpp"

namespace rsrtp::gcc::sim {

// From `at` on, the bottleneck runs at this capacity with this random loss.
struct LinkPhase {
  Nanos at = 0;
  std::uint32_t capacity_bps = 0;
  double loss = 0;
};

// From `at` on, the sender sends at this fixed rate, or at the estimate when absent.
struct SenderPhase {
  Nanos at = 0;
  std::optional<std::uint32_t> rate_bps;
};

struct Scenario {
  std::vector<LinkPhase> link;
  std::vector<SenderPhase> sender{{0, std::nullopt}};
  Nanos one_way_delay = 25 * kMillisecond;
  Nanos queue_time = 300 * kMillisecond;  // queue bound, as time at the current capacity
  std::uint32_t packet_bytes = 1200;
  std::uint32_t seed = 1;
};

// Local (sender) clock = simulated time + this origin.
inline constexpr Nanos kLocalOrigin = 1'000 * kSecond;

struct Sample {
  Nanos at;
  std::uint32_t estimate;
};

class Simulation {
 public:
  Simulation(Scenario scenario, Estimator& estimator);
  // Advances simulated time to `until`, calling `on_tick` every millisecond (to write
  // properties mid-run, for example); records the estimate every 100 ms.
  void run_until(Nanos until, const std::function<void(Nanos)>& on_tick = {});
  const std::vector<Sample>& samples() const { return samples_; }
  Nanos now() const { return now_; }
  // Mean of the recorded estimates in [from, to).
  double mean_estimate(Nanos from, Nanos to) const;
  std::uint64_t lost_packets() const { return lost_; }

 private:
  struct Packet {
    PacketReport report;
    std::optional<Nanos> arrival;  // on the simulation's time line
  };
  const LinkPhase& link_at(Nanos t) const;
  std::optional<std::uint32_t> sender_rate_at(Nanos t) const;
  void send(Nanos t);
  void receive(Nanos t);
  void deliver(Nanos t);

  Scenario scenario_;
  Estimator& estimator_;
  std::mt19937 random_;
  Nanos now_ = 0;
  Nanos next_send_ = 0;
  Nanos link_free_ = 0;
  std::uint32_t next_seq_ = 0;
  std::vector<Packet> sent_;
  std::size_t reported_ = 0;  // packets [0, reported_) are in a report already
  Nanos next_report_ = 50 * kMillisecond;
  std::vector<std::pair<Nanos, std::vector<PacketReport>>> in_flight_;
  std::vector<Sample> samples_;
  std::uint64_t lost_ = 0;
};

}  // namespace rsrtp::gcc::sim
