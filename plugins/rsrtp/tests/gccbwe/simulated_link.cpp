// Simulated bottleneck link and feedback loop for the estimator tests.
#include "simulated_link.hpp"

#include <algorithm>
#include <cstdio>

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

// The source: one frame every 1/30 s, split into packets of at most packet_bytes, all queued
// in the pacer at once as a payloader hands over a frame.
void Simulation::produce(Nanos t) {
  const double frame_rate = 30;
  while (next_frame_ <= t) {
    const Nanos at = next_frame_;
    ++frame_count_;
    next_frame_ = static_cast<Nanos>(static_cast<double>(frame_count_) * kSecond / frame_rate);
    const auto fixed = sender_rate_at(at);
    const double rate = std::max<double>(fixed ? *fixed : estimator_.estimate(), 8000);
    double frame_bytes = rate / 8 / frame_rate;
    if (scenario_.frames.keyframe_interval > 0) {
      // Same average: an interval of n frames holds n - 1 delta frames and one keyframe.
      const double n = std::max(
          1.0, static_cast<double>(scenario_.frames.keyframe_interval) * frame_rate / kSecond);
      const double delta = frame_bytes * n / (n - 1 + scenario_.frames.keyframe_ratio);
      const auto per_interval = static_cast<std::uint64_t>(std::llround(n));
      frame_bytes =
          (frame_count_ - 1) % per_interval == 0 ? delta * scenario_.frames.keyframe_ratio : delta;
    }
    auto left = static_cast<std::uint64_t>(std::llround(frame_bytes));
    while (left > 0) {
      const auto size =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(left, scenario_.packet_bytes));
      pacer_queue_.push_back({at, size});
      left -= size;
    }
  }
}

// The pacer: packets leave when the budget at the pacing rate of the current estimate lets
// them, at the exact time it says (between the simulation's ticks).
void Simulation::pace(Nanos t) {
  while (!pacer_queue_.empty()) {
    pacer_clock_ = std::max(pacer_clock_, pacer_queue_.front().queued_at);
    const std::uint64_t rate = pacing_rate(estimator_.estimate());
    const Nanos wait = budget_.wait_time(pacer_clock_, rate);
    if (pacer_clock_ + wait > t) break;
    pacer_clock_ += wait;
    const std::uint32_t size = pacer_queue_.front().size;
    pacer_queue_.pop_front();
    budget_.on_sent(size, pacer_clock_, rate);
    transmit(pacer_clock_, size);
  }
}

void Simulation::transmit(Nanos stamped, std::uint32_t size) {
  Nanos at = stamped;
  if (scenario_.send_jitter > 0) {
    std::uniform_int_distribution<Nanos> jitter(0, 2 * scenario_.send_jitter);
    at = std::max(last_entry_, stamped + jitter(random_));
  }
  last_entry_ = at;
  const LinkPhase& link = link_at(at);
  const Nanos serialization = static_cast<Nanos>(size * 8.0 * kSecond / link.capacity_bps);
  const Nanos queued = std::max<Nanos>(0, link_free_ - at);
  Packet packet{{next_seq_++, kLocalOrigin + stamped, std::nullopt, size, false}, std::nullopt};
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
    produce(now_);
    pace(now_);
    receive(now_);
    deliver(now_);
    if (now_ % kSampleInterval == 0) samples_.push_back({now_, estimator_.estimate()});
  }
}

void Simulation::set_sender_rate(std::optional<std::uint32_t> rate_bps) {
  scenario_.sender.push_back({now_, rate_bps});
}

std::uint64_t Simulation::pacer_backlog() const {
  std::uint64_t bytes = 0;
  for (const auto& waiting : pacer_queue_) bytes += waiting.size;
  return bytes;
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

namespace rsrtp::gcc::sim {

std::string Simulation::first_breach(Nanos from, Nanos to,
                                     const std::function<bool(std::uint32_t)>& holds) const {
  std::string first;
  int more = 0;
  for (const auto& sample : samples_) {
    if (sample.at < from || sample.at >= to || holds(sample.estimate)) continue;
    if (!first.empty()) {
      ++more;
      continue;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f s: %u", static_cast<double>(sample.at) / kSecond,
                  sample.estimate);
    first = text;
  }
  if (more > 0) first += " (and " + std::to_string(more) + " more)";
  return first;
}

}  // namespace rsrtp::gcc::sim
