// Simulated bottleneck link and feedback loop for the estimator tests.
#include "simulated_link.hpp"

#include <algorithm>

namespace rsrtp::gcc::sim {
namespace {

constexpr Nanos kTick = kMillisecond;
constexpr Nanos kReportInterval = 50 * kMillisecond;
constexpr Nanos kSampleInterval = 100 * kMillisecond;
// The peer's clock: another origin, and the 250 us resolution of the feedback format.
constexpr Nanos kRemoteOffset = 7'654'321'000;
constexpr Nanos kRemoteResolution = 250'000;

}  // namespace

Simulation::Simulation(Scenario scenario, Estimator& estimator)
    : scenario_(std::move(scenario)), estimator_(estimator), random_(scenario_.seed) {}

const LinkPhase& Simulation::link_at(Nanos t) const {
  const LinkPhase* current = &scenario_.link.front();
  for (const auto& phase : scenario_.link) {
    if (phase.at <= t) current = &phase;
  }
  return *current;
}

std::optional<std::uint32_t> Simulation::sender_rate_at(Nanos t) const {
  std::optional<std::uint32_t> rate;
  for (const auto& phase : scenario_.sender) {
    if (phase.at <= t) rate = phase.rate_bps;
  }
  return rate;
}

void Simulation::send(Nanos t) {
  while (next_send_ <= t) {
    const Nanos at = next_send_;
    const auto fixed = sender_rate_at(at);
    const std::uint32_t rate =
        std::max<std::uint32_t>(fixed ? *fixed : estimator_.estimate(), 8000);
    next_send_ += static_cast<Nanos>(scenario_.packet_bytes * 8.0 * kSecond / rate);

    const LinkPhase& link = link_at(at);
    const Nanos serialization =
        static_cast<Nanos>(scenario_.packet_bytes * 8.0 * kSecond / link.capacity_bps);
    const Nanos queued = std::max<Nanos>(0, link_free_ - at);
    Packet packet{{next_seq_++, kLocalOrigin + at, std::nullopt, scenario_.packet_bytes, false},
                  std::nullopt};
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    if (queued + serialization > scenario_.queue_time) {
      ++lost_;  // drop-tail: the queue is full
    } else {
      link_free_ = std::max(link_free_, at) + serialization;
      if (draw(random_) < link.loss) {
        ++lost_;
      } else {
        packet.arrival = link_free_ + scenario_.one_way_delay;
      }
    }
    sent_.push_back(packet);
  }
}

// The receiver reports, every 50 ms, all packets up to the newest one that has arrived: the
// ones in between that never came are reported lost.
void Simulation::receive(Nanos t) {
  if (t < next_report_) return;
  next_report_ += kReportInterval;
  std::size_t newest = reported_;
  for (std::size_t i = reported_; i < sent_.size(); ++i) {
    if (sent_[i].arrival && *sent_[i].arrival <= t) newest = i + 1;
  }
  if (newest == reported_) return;
  std::vector<PacketReport> report;
  for (std::size_t i = reported_; i < newest; ++i) {
    PacketReport packet = sent_[i].report;
    if (sent_[i].arrival && *sent_[i].arrival <= t) {
      const Nanos remote = *sent_[i].arrival + kRemoteOffset;
      packet.remote_ts = remote - remote % kRemoteResolution;
    } else {
      packet.lost = true;
    }
    report.push_back(packet);
  }
  reported_ = newest;
  in_flight_.emplace_back(t + scenario_.one_way_delay, std::move(report));
}

void Simulation::deliver(Nanos t) {
  while (!in_flight_.empty() && in_flight_.front().first <= t) {
    estimator_.on_feedback(in_flight_.front().second, kLocalOrigin + t);
    in_flight_.erase(in_flight_.begin());
  }
}

void Simulation::run_until(Nanos until, const std::function<void(Nanos)>& on_tick) {
  while (now_ < until) {
    now_ += kTick;
    if (on_tick) on_tick(now_);
    send(now_);
    receive(now_);
    deliver(now_);
    if (now_ % kSampleInterval == 0) samples_.push_back({now_, estimator_.estimate()});
  }
}

double Simulation::mean_estimate(Nanos from, Nanos to) const {
  double sum = 0;
  int count = 0;
  for (const auto& sample : samples_) {
    if (sample.at >= from && sample.at < to) {
      sum += sample.estimate;
      ++count;
    }
  }
  return count == 0 ? 0 : sum / count;
}

}  // namespace rsrtp::gcc::sim
