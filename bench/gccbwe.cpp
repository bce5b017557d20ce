// Benchmark of rtpgccbwe, run by hand:
//  - ramp-up over the test link: from a 300 kbit/s start to 90 % of a 2 Mbit/s bottleneck,
//    with the overshoot of the estimate and the packets lost meanwhile, for both estimators;
//    the ratio is against the ramp-up time of the reference algorithm (see kReferenceRampUp);
//  - the pacer's CPU time per packet at 8 Mbit/s against a plain queue in the same place,
//    both as gst-launch-1.0 children measured with wait4();
//  - dip and restore on the estimator tests' simulated link (simulated time, so exact and
//    quick): a 1.5 Mbit/s viewer moved to 750 kbit/s by a 1 Mbit/s dip, the link restored to
//    1.1-1.5 x 1.5 Mbit/s; the time from the restore to the trial of 1.5 Mbit/s against the
//    20 s goal, and the highest estimate before the trial against the restored link.
#include <gst/gst.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dip_and_restore.hpp"
#include "two_sessions.hpp"

namespace {

constexpr std::uint32_t kBottleneck = 2'000'000;
constexpr std::uint32_t kStart = 300'000;
// The reference: draft-ietf-rmcat-gcc-02 raises the delay-based estimate by at most 8 % per
// second far from convergence, so from 300 kbit/s to 1.8 Mbit/s it needs
// ln(6) / ln(1.08) = 23.3 s; experimental studies of Chrome's GCC (De Cicco, Carlucci and
// Mascolo, 2013; Carlucci et al., MMSys 2016) show ramp-ups of this order, tens of seconds.
constexpr double kReferenceRampUp = 23.3;

struct RampUp {
  double seconds_to_90 = -1;
  double overshoot_percent = 0;
  double loss_percent = 0;
};

RampUp ramp_up(const char* estimator) {
  rsrtp::test::SessionsConfig config;
  config.estimator = estimator;
  config.initial_estimate = kStart;
  config.send_share = 1.0;
  config.link.rate_bps = kBottleneck;
  config.link.queue_bytes = kBottleneck / 8 * 3 / 10;  // 300 ms of queue
  auto started = rsrtp::test::TwoSessions::start(config);
  if (!started) {
    std::fprintf(stderr, "gccbwe: %s\n", started.error().c_str());
    return {};
  }
  auto& sessions = **started;
  RampUp result;
  // Until 90 % is reached, then 5 s more to see the overshoot that follows.
  double until = 60;
  while (sessions.elapsed() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (result.seconds_to_90 < 0 && sessions.estimate() >= 0.9 * kBottleneck) {
      result.seconds_to_90 = sessions.elapsed();
      until = result.seconds_to_90 + 5;
    }
  }
  std::uint64_t peak = 0;
  for (const auto& e : sessions.estimates()) peak = std::max(peak, e.value);
  result.overshoot_percent = std::max(0.0, 100.0 * (static_cast<double>(peak) / kBottleneck - 1));
  const auto stats = sessions.link_stats();
  const double sent = stats.delivered_packets + stats.queue_drops + stats.random_losses;
  result.loss_percent = sent > 0 ? 100.0 * (stats.queue_drops + stats.random_losses) / sent : 0;
  return result;
}

// CPU seconds of one gst-launch-1.0 child running `pipeline`.
double child_cpu(const std::string& pipeline) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("GST_PLUGIN_PATH", ZELTRANE_PLUGIN_DIR, 1);
    const std::string command = "exec gst-launch-1.0 -q " + pipeline + " > /dev/null";
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "gccbwe: pipeline failed: %s\n", pipeline.c_str());
    return NAN;
  }
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void dip_and_restore() {
  using namespace rsrtp::gcc;
  constexpr double kGoal = 20;
  for (const double share : {1.1, 1.2, 1.35, 1.5}) {
    const auto restored = static_cast<std::uint32_t>(share * sim::kHigh);
    sim::DipAndRestore dip(restored);
    dip.run_until(sim::kRestore + 40 * kSecond);
    const Nanos trial = dip.trial().value_or(sim::kRestore + 40 * kSecond);
    std::uint32_t peak = 0;
    for (const auto& sample : dip.run().samples()) {
      if (sample.at >= sim::kRestore && sample.at < trial) peak = std::max(peak, sample.estimate);
    }
    const double seconds = static_cast<double>(trial - sim::kRestore) / kSecond;
    std::printf("gccbwe_dip_restore_%.2fx_to_trial: %.1f s%s (ratio %.2f vs baseline)\n", share,
                seconds, dip.trial() ? "" : " (none)", seconds / kGoal);
    std::printf("gccbwe_dip_restore_%.2fx_peak_before_trial: %u bit/s (ratio %.3f vs baseline)\n",
                share, peak, static_cast<double>(peak) / restored);
  }
  std::fflush(stdout);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // "cpu" as the only argument skips the ramp-up runs, "dip" runs only the dip and restore.
  const bool cpu_only = argc > 1 && std::string(argv[1]) == "cpu";
  dip_and_restore();
  if (argc > 1 && std::string(argv[1]) == "dip") return 0;
  gst_init(&argc, &argv);
  gst_registry_scan_path(gst_registry_get(), ZELTRANE_PLUGIN_DIR);

  // Five runs per estimator, the median of each figure: one run is at the mercy of the
  // machine's other work.
  for (const char* estimator : {"linear-regression", "kalman"}) {
    if (cpu_only) break;
    std::vector<double> seconds, overshoot, loss;
    for (int round = 0; round < 5; ++round) {
      const RampUp r = ramp_up(estimator);
      seconds.push_back(r.seconds_to_90);
      overshoot.push_back(r.overshoot_percent);
      loss.push_back(r.loss_percent);
    }
    const double t = median(seconds);
    std::printf("gccbwe_rampup_90pct_2mbit_%s: %.1f s (ratio %.2f vs baseline)\n", estimator, t,
                t / kReferenceRampUp);
    std::printf("gccbwe_rampup_overshoot_%s: %.1f %% (ratio %.2f vs baseline)\n", estimator,
                median(overshoot), 1.0 + median(overshoot) / 100.0);
    std::printf("gccbwe_rampup_loss_%s: %.2f %% (ratio %.2f vs baseline)\n", estimator,
                median(loss), median(loss) / 100.0);
    std::fflush(stdout);
  }

  // 8 Mbit/s of 1200-byte packets for 10 s through each candidate; the same pipeline with a
  // single packet gives the start-up and tear-down cost, taken off.
  constexpr int kPackets = 8334;
  const auto pipeline = [](const std::string& element, int packets) {
    return "fakesrc is-live=true sync=true datarate=1000000 sizetype=fixed sizemax=1200 "
           "filltype=nothing num-buffers=" +
           std::to_string(packets) + " ! application/x-rtp ! " + element + " ! fakesink sync=false";
  };
  const std::string pacer = "rtpgccbwe estimated-bitrate=10000000 max-bitrate=20000000";
  const std::string queue = "queue";
  std::vector<double> pacer_cpu, queue_cpu, pacer_fixed, queue_fixed;
  for (int round = 0; round < 3; ++round) {
    pacer_cpu.push_back(child_cpu(pipeline(pacer, kPackets)));
    queue_cpu.push_back(child_cpu(pipeline(queue, kPackets)));
    pacer_fixed.push_back(child_cpu(pipeline(pacer, 1)));
    queue_fixed.push_back(child_cpu(pipeline(queue, 1)));
  }
  const double pacer_us = (median(pacer_cpu) - median(pacer_fixed)) / kPackets * 1e6;
  const double queue_us = (median(queue_cpu) - median(queue_fixed)) / kPackets * 1e6;
  std::printf("gccbwe_pacer_cpu_per_packet_8mbit: %.2f us (ratio %.2f vs baseline)\n", pacer_us,
              pacer_us / queue_us);
  std::printf("queue_cpu_per_packet_8mbit: %.2f us (ratio 1.00 vs baseline)\n", queue_us);
  return 0;
}
