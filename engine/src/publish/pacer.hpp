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

namespace publish {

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
  bool rtx_overflow() const;
  bool pacing_overflow() const;
  // Kept true by the main loop exactly while the peer sits on a tier with a lower tier
  // below it: an overflow then drops only the excess and leaves the move down to the tier
  // pass, instead of failing the peer.
  void set_may_step_down(bool allowed);
  bool may_step_down() const;
  // After a move down: empties the estimator's queue (the old tier's backlog, through its
  // "drop-queue" action signal where the element has one), and clears both overflow flags.
  // Returns the bytes the estimator dropped.
  uint64_t relieve();
  // For `period` from now an overflow of the pacing or retransmission queue drops the excess
  // and neither fails the peer nor asks for a move down: right after a move down the old
  // tier's retransmissions still arrive and would otherwise push the peer straight through
  // every lower tier and out.
  void settle(std::chrono::nanoseconds period);
  uint64_t queue_limit() const;
  void reset_window(uint64_t floor_ns);
  std::optional<nlohmann::json> delivery(std::chrono::steady_clock::time_point now) const;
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
