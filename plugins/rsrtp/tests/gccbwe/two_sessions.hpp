// Two real rtpbin sessions with transport-wide congestion control, the sender's rtpgccbwe
// taken as its auxiliary sender, joined by test links: RTP through a shaped link, RTCP both
// ways through unshaped ones. A generator plays the encoder: frames at 30/s, sized to a
// share of the current estimate (or at a fixed rate), split into 1200-byte packets.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gst/ref.hpp"
#include "test_link.hpp"

namespace rsrtp::test {

struct SessionsConfig {
  std::uint32_t initial_estimate = 1'000'000;
  std::uint32_t min_bitrate = 100'000;
  std::uint32_t max_bitrate = 8'192'000;
  std::string estimator = "linear-regression";
  LinkConfig link;
  // The generator sends share x estimate, at most send_cap_bps; a fixed rate when set.
  double send_share = 0.9;
  std::uint32_t send_cap_bps = 4'000'000;
  std::optional<std::uint32_t> fixed_send_bps;
};

struct TimedValue {
  double at;  // seconds since start
  std::uint64_t value;
};

class TwoSessions {
 public:
  static std::expected<std::unique_ptr<TwoSessions>, std::string> start(SessionsConfig config);
  ~TwoSessions();

  void set_link_rate(std::uint32_t rate_bps) { rtp_link_->set_rate(rate_bps); }
  void set_fixed_send_rate(std::optional<std::uint32_t> rate_bps);
  std::uint32_t estimate() const;
  double elapsed() const;
  GstElement* pacer() const { return bwe_.get(); }

  // What left the pacer (time, bytes), the estimate after each notification (time, bit/s),
  // and the number of feedback events that reached it.
  std::vector<TimedValue> pacer_output() const;
  std::vector<TimedValue> estimates() const;
  std::uint64_t feedback_events() const { return feedback_events_.load(); }
  LinkStats link_stats() const { return rtp_link_->stats(); }

 private:
  explicit TwoSessions(SessionsConfig config);
  std::expected<void, std::string> build();
  void generate();

  SessionsConfig config_;
  std::chrono::steady_clock::time_point started_;
  gst::Ref<GstElement> sender_;
  gst::Ref<GstElement> receiver_;
  gst::Ref<GstElement> bwe_;
  std::unique_ptr<TestLink> rtp_link_;
  std::unique_ptr<TestLink> rtcp_forward_;
  std::unique_ptr<TestLink> rtcp_back_;
  mutable std::mutex mutex_;
  std::vector<TimedValue> pacer_output_;
  std::vector<TimedValue> estimates_;
  std::atomic<std::uint64_t> feedback_events_{0};
  std::atomic<std::uint32_t> fixed_send_bps_{0};
  std::atomic<bool> stopping_{false};
  std::thread generator_;
};

}  // namespace rsrtp::test
