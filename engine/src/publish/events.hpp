// The bounded queue through which publication's GStreamer callbacks hand their results to
// the main loop: posting never blocks, and a full queue is a failure the main loop sees.
#pragma once

#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gst/structure.hpp"

namespace publish {

enum class EventKind {
  Offer,
  LocalDescription,
  AnswerApplied,
  LocalCandidate,
  StateChanged,
  DataMessage,
  DataRejected,
  NegotiationFailed,
  Stats,
  KeyframeRequest
};

struct SessionDescriptionFree {
  void operator()(GstWebRTCSessionDescription* description) const {
    gst_webrtc_session_description_free(description);
  }
};
// An owned session description (webrtcbin's offer, copied out of its promise reply).
using SessionDescription = std::unique_ptr<GstWebRTCSessionDescription, SessionDescriptionFree>;

struct Event {
  std::string client_id;
  uint64_t generation = 0;
  EventKind kind = EventKind::StateChanged;
  SessionDescription description;  // Offer
  // LocalDescription: the SDP; LocalCandidate: the candidate; DataMessage: the channel
  // label; NegotiationFailed: the stage that failed.
  std::string text;
  uint32_t mline = 0;      // LocalCandidate
  nlohmann::json payload;  // DataMessage: the received object
  gst::Structure stats;    // Stats: the get-stats reply
};

// Cheap to copy: copies share one queue, so each callback can hold its own.
class Events {
 public:
  static constexpr size_t kCapacity = 128;

  Events();
  // Never blocks. A full or closed queue drops the event and sets the overflow flag.
  void post(Event event);
  bool overflowed() const;
  // The oldest events, at most `at_most` of them (main loop).
  std::vector<Event> take(size_t at_most);
  // Later posts are dropped and set the overflow flag.
  void close();

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::deque<Event> queue;
    bool closed = false;
    bool overflowed = false;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace publish
