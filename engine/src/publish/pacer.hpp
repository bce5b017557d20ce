// The congestion controller and pacer of one peer (our "rtpgccbwe", webrtcbin's aux sender),
// its delivery window, and the guard on the retransmission sender's pending work.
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

#include <nlohmann/json.hpp>

#include "gst/ref.hpp"
#include "publish/delivery_window.hpp"
#include "publish/payload_kinds.hpp"

namespace publish {

// How often each queue has overflowed outside a settling period since the pacer was made.
struct Overflows {
  uint64_t pacing = 0;
  uint64_t rtx = 0;
  uint64_t total() const { return pacing + rtx; }
};

class Pacer {
 public:
  static std::expected<std::unique_ptr<Pacer>, std::string> create(
      uint32_t source_bps, uint32_t ceiling_bps, std::shared_ptr<std::atomic<bool>> failed);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // The rtpgccbwe.
  GstElement* element() const;
  // Connects to webrtcbin's "request-aux-sender": the handler marks the pacer attached and
  // returns a new reference to element().
  void connect_aux_sender(GstElement* webrtcbin);
  std::expected<void, std::string> attach_rtx_guard(GstElement* webrtcbin);
  uint32_t estimated_bitrate() const;
  // Writes "estimated-bitrate".
  void seed_estimate(uint32_t bps);
  uint64_t feedback_events() const;
  // An overflow drops only the excess (what does not fit in the pacing queue, or the
  // retransmission the sender could not hold) and is counted here; the tier pass decides
  // what it means for the peer.
  Overflows overflows() const;
  // The payload types of the negotiated session: sound always passes the pacing probe, and
  // only retransmissions are limited to half the queue.
  void set_payload_kinds(const PayloadKinds& kinds);
  // After a move down: empties the estimator's queue (the old tier's backlog, through its
  // "drop-queue" action signal where the element has one). Returns the bytes it dropped.
  uint64_t relieve();
  // For `period` from now an overflow of the pacing or retransmission queue drops the excess
  // and is not counted: right after a move down the old tier's retransmissions still arrive
  // and would otherwise push the peer straight through every lower tier and out.
  void settle(std::chrono::nanoseconds period);
  uint64_t queue_limit() const;
  void reset_window(uint64_t floor_ns);
  std::optional<nlohmann::json> delivery(std::chrono::steady_clock::time_point now) const;
  // How much the queueing delay grew across the delivery window, in seconds.
  std::optional<double> queue_delay_growth() const;
  // The "pacing" detail of peerState.
  nlohmann::json state(GstElement* webrtcbin, std::chrono::steady_clock::time_point now) const;

  // State the streaming-thread callbacks share with the pacer; public for its callbacks.
  struct Shared;

 private:
  explicit Pacer(gst::Ref<GstElement> element, std::shared_ptr<Shared> shared);
  gst::Ref<GstElement> element_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace publish
