// A network link between two pipelines for the tests: an appsink on one side, an appsrc on
// the other, and between them a token bucket (rate and depth), a bounded drop-tail queue, a
// fixed delay and seeded random loss, run by a thread of its own in real time.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace rsrtp::test {

struct LinkConfig {
  std::uint32_t rate_bps = 0;  // 0: no rate limit
  std::uint32_t bucket_bytes = 3000;
  std::chrono::microseconds delay{20000};
  std::uint64_t queue_bytes = 64 * 1024;
  double loss = 0;
  std::uint32_t seed = 1;
};

struct LinkStats {
  std::uint64_t delivered_packets = 0;
  std::uint64_t delivered_bytes = 0;
  std::uint64_t queue_drops = 0;
  std::uint64_t random_losses = 0;
  std::uint64_t peak_queue_bytes = 0;
};

class TestLink {
 public:
  // Takes buffers from `in` and pushes them into `out` (both borrowed; they must outlive
  // the link, and `out` should be live, in TIME format, with do-timestamp set).
  TestLink(GstAppSink* in, GstAppSrc* out, LinkConfig config);
  ~TestLink();
  TestLink(const TestLink&) = delete;
  TestLink& operator=(const TestLink&) = delete;

  void set_rate(std::uint32_t rate_bps);
  LinkStats stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    GstBuffer* buffer;
    std::size_t size;
  };
  struct InFlight {
    GstBuffer* buffer;
    Clock::time_point deliver_at;
  };

  static GstFlowReturn on_sample(GstAppSink* sink, gpointer self);
  void enqueue(GstBuffer* buffer);
  void run();
  void refill(Clock::time_point now);

  GstAppSrc* out_;
  LinkConfig config_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  std::uint64_t queued_bytes_ = 0;
  std::deque<InFlight> in_flight_;
  double tokens_;
  Clock::time_point last_refill_;
  std::mt19937 random_;
  LinkStats stats_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rsrtp::test
