// A link and a feedback loop in simulated time for the estimator: a source of video frames
// (30/s, sized to follow the estimate or at a fixed application rate, optionally with
// periodic keyframes), the pacer's budget at the pacing rate of the estimate, send-time
// jitter between the pacer's time stamp and the link, a bottleneck with a token rate, a
// bounded drop-tail queue, a fixed one-way delay and seeded random loss, and a receiver that
// reports every packet's fate every 50 ms, as transport-wide feedback does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/estimator.hpp"
#include "core/pacing_budget.hpp"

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

// The frames of the source: at the same average rate, every `keyframe_interval` one frame
// is `keyframe_ratio` times the others (none when the interval is 0).
struct FrameShape {
  Nanos keyframe_interval = 0;
  double keyframe_ratio = 8;
};

struct Scenario {
  std::vector<LinkPhase> link;
  std::vector<SenderPhase> sender{{0, std::nullopt}};
  FrameShape frames{};
  // A packet reaches the link up to twice this after the pacer stamped it (uniformly drawn,
  // the order kept): +-send_jitter around a constant delay, as a busy machine adds between
  // the pacer and the network.
  Nanos send_jitter = 0;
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
  // The first recorded estimate in [from, to) for which `holds` is false, as "12.3 s: 677497"
  // for a failure message (with how many more break it); empty when all hold.
  std::string first_breach(Nanos from, Nanos to,
                           const std::function<bool(std::uint32_t)>& holds) const;
  std::uint64_t lost_packets() const { return lost_; }
  // Packets that have entered the link so far, lost or not.
  std::uint64_t sent_packets() const { return sent_.size(); }
  // From now on the sender sends at this fixed rate, or at the estimate when absent (the
  // application moving a peer between tiers mid-run, from an on_tick callback).
  void set_sender_rate(std::optional<std::uint32_t> rate_bps);
  // Bytes waiting in the pacer now.
  std::uint64_t pacer_backlog() const;

 private:
  struct Packet {
    PacketReport report;
    std::optional<Nanos> arrival;  // on the simulation's time line
  };
  const LinkPhase& link_at(Nanos t) const;
  std::optional<std::uint32_t> sender_rate_at(Nanos t) const;
  void produce(Nanos t);
  void pace(Nanos t);
  void transmit(Nanos stamped, std::uint32_t size);
  void receive(Nanos t);
  void deliver(Nanos t);

  Scenario scenario_;
  Estimator& estimator_;
  std::mt19937 random_;
  Nanos now_ = 0;
  Nanos next_frame_ = 0;
  std::uint64_t frame_count_ = 0;
  struct Waiting {
    Nanos queued_at;
    std::uint32_t size;
  };
  std::deque<Waiting> pacer_queue_;
  PacingBudget budget_;
  Nanos pacer_clock_ = 0;
  Nanos last_entry_ = 0;  // when the latest packet entered the link (after the jitter)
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
