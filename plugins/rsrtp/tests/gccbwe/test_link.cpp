// Token-bucket link with a bounded queue, delay and loss between an appsink and an appsrc.
#include "test_link.hpp"

#include <algorithm>

namespace rsrtp::test {

// Moves buffers from an appsink to an appsrc through a token bucket, a byte-bounded drop-tail
// queue, a fixed delay and seeded random loss, in real time. The appsink's streaming thread calls
// on_sample, which drops or queues each buffer under the mutex and wakes the worker; run refills
// tokens, moves queue heads that fit into in_flight_ with their delivery time, and pushes due
// buffers with the lock released. set_rate and run share the bucket state under the same mutex.
// The destructor stops and joins the thread before it releases the references still held.
TestLink::TestLink(GstAppSink* in, GstAppSrc* out, LinkConfig config)
    : out_(out),
      config_(config),
      tokens_(config.bucket_bytes),
      last_refill_(Clock::now()),
      random_(config.seed) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_sample;
  gst_app_sink_set_callbacks(in, &callbacks, this, nullptr);
  thread_ = std::thread([this] { run(); });
}

TestLink::~TestLink() {
  {
    // stopping_ is set under the lock so run cannot test it and then miss the notify before it
    // waits.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // With the thread joined nothing else touches these queues; each buffer still carries the
  // reference taken in on_sample.
  for (auto& queued : queue_) gst_buffer_unref(queued.buffer);
  for (auto& flying : in_flight_) gst_buffer_unref(flying.buffer);
}

void TestLink::set_rate(std::uint32_t rate_bps) {
  {
    std::lock_guard lock(mutex_);
    // Tokens earned up to now are credited at the old rate before the new one applies.
    refill(Clock::now());
    config_.rate_bps = rate_bps;
  }
  wake_.notify_all();
}

LinkStats TestLink::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

GstFlowReturn TestLink::on_sample(GstAppSink* sink, gpointer self) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
    // The extra reference keeps the buffer alive past the sample's unref below; the link holds it
    // until it is pushed or dropped.
    static_cast<TestLink*>(self)->enqueue(gst_buffer_ref(buffer));
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void TestLink::enqueue(GstBuffer* buffer) {
  const std::size_t size = gst_buffer_get_size(buffer);
  std::unique_lock lock(mutex_);
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  // Loss is drawn before the queue check, so a randomly lost packet is never counted as a queue
  // drop.
  if (config_.loss > 0 && draw(random_) < config_.loss) {
    ++stats_.random_losses;
    lock.unlock();
    gst_buffer_unref(buffer);
    return;
  }
  if (queued_bytes_ + size > config_.queue_bytes) {
    ++stats_.queue_drops;
    lock.unlock();
    gst_buffer_unref(buffer);
    return;
  }
  queue_.push_back({buffer, size});
  queued_bytes_ += size;
  stats_.peak_queue_bytes = std::max(stats_.peak_queue_bytes, queued_bytes_);
  lock.unlock();
  wake_.notify_all();
}

void TestLink::refill(Clock::time_point now) {
  if (config_.rate_bps == 0) {
    tokens_ = config_.bucket_bytes;
  } else {
    const double seconds = std::chrono::duration<double>(now - last_refill_).count();
    // For example 700 kbit/s over 2 ms adds 175 bytes, capped at the bucket depth (3000 bytes by
    // default).
    tokens_ = std::min<double>(config_.bucket_bytes, tokens_ + seconds * config_.rate_bps / 8.0);
  }
  last_refill_ = now;
}

void TestLink::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    refill(now);
    // Packets leave the queue as tokens allow and arrive after the delay.
    while (!queue_.empty() && (config_.rate_bps == 0 || tokens_ >= queue_.front().size ||
                               tokens_ >= config_.bucket_bytes)) {
      // A full bucket also releases the head, so a packet larger than bucket_bytes still leaves,
      // taking the tokens below zero.
      Queued head = queue_.front();
      queue_.pop_front();
      queued_bytes_ -= head.size;
      tokens_ -= static_cast<double>(head.size);
      // Every packet released in one pass shares the same delivery time.
      in_flight_.push_back({head.buffer, now + config_.delay});
    }
    std::deque<GstBuffer*> due;
    while (!in_flight_.empty() && in_flight_.front().deliver_at <= now) {
      due.push_back(in_flight_.front().buffer);
      in_flight_.pop_front();
    }
    if (!due.empty()) {
      for (GstBuffer* buffer : due) {
        ++stats_.delivered_packets;
        stats_.delivered_bytes += gst_buffer_get_size(buffer);
      }
      // The lock is dropped while pushing so enqueue and set_rate are not held up by the
      // downstream pipeline.
      lock.unlock();
      for (GstBuffer* buffer : due) {
        // The receiving pipeline stamps its own arrival time.
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        gst_app_src_push_buffer(out_, buffer);
      }
      lock.lock();
      // The clock is read again so packets that came due meanwhile go out before any sleep.
      continue;
    }
    // Sleep until the head packet has its tokens or the next packet is due, at most 2 ms.
    auto until = now + std::chrono::milliseconds(2);
    if (!in_flight_.empty()) until = std::min(until, in_flight_.front().deliver_at);
    if (!queue_.empty() && config_.rate_bps > 0) {
      // For example a 1200-byte head with 200 tokens at 700 kbit/s lacks 1000 bytes, about 11.4
      // ms, so the 2 ms cap wins.
      const double missing = static_cast<double>(queue_.front().size) - tokens_;
      until = std::min(until, now + std::chrono::microseconds(
                                        static_cast<long>(missing * 8e6 / config_.rate_bps) + 1));
    }
    // enqueue, set_rate and the destructor notify, so the wait also ends early when there is
    // something new.
    wake_.wait_until(lock, until);
  }
}

}  // namespace rsrtp::test
