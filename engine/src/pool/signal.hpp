// What the GStreamer callbacks of one input tell the pool's tick: descriptions made and
// applied, local candidates, failed SDP operations. Queued without ever waiting.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "control/queue.hpp"

namespace pool {

using SharedDescription = std::shared_ptr<GstWebRTCSessionDescription>;

// Takes ownership of a description (nullptr stays empty).
SharedDescription share_description(GstWebRTCSessionDescription* description);

struct Signal {
  enum class Kind { Created, LocalSet, RemoteSet, LocalCandidate, SdpFailed };
  Kind kind = Kind::SdpFailed;
  SharedDescription description;  // Created, LocalSet
  bool offer = false;             // RemoteSet: the remote description was an offer
  uint32_t index = 0;             // LocalCandidate
  std::string candidate;          // LocalCandidate
};

inline constexpr size_t kSignalCapacity = 64;

// The callbacks' end of an input's signal queue. A signal that cannot be queued (full,
// or the input is gone) raises the overflow flag instead.
struct SignalSink {
  control::Sender<Signal> sender;
  std::shared_ptr<std::atomic<bool>> overflow;

  void post(Signal signal) {
    if (sender.try_send(std::move(signal)) != control::SendStatus::Sent) {
      overflow->store(true, std::memory_order_release);
    }
  }
};

using SharedSink = std::shared_ptr<SignalSink>;

// "create-offer" or "create-answer" on `webrtc`; the reply becomes Created or SdpFailed.
void create_description(GstElement* webrtc, bool answer, SharedSink sink);
// "set-local-description"; the reply becomes LocalSet (with the description) or SdpFailed.
void set_local(GstElement* webrtc, SharedDescription description, SharedSink sink);
// "set-remote-description"; the reply becomes RemoteSet or SdpFailed.
void set_remote(GstElement* webrtc, SharedDescription description, SharedSink sink);
// Queues every local candidate of `webrtc` as LocalCandidate.
void forward_local_candidates(GstElement* webrtc, SharedSink sink);

}  // namespace pool
