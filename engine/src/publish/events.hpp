// The bounded queue through which publication's GStreamer callbacks hand their results to
// the main loop: posting never blocks, and a full queue is a failure the main loop sees.
// Viewers' data-channel messages have a bounded share of it and are dropped beyond it, so
// that no remote peer can fill the room the engine's own events need.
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
#include "publish/data_budget.hpp"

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
  // DataMessage, DataRejected: the sending peer's budget, credited when the event is taken.
  std::shared_ptr<DataBudget> budget;
};

// Cheap to copy: copies share one queue, so each callback can hold its own.
class Events {
 public:
  static constexpr size_t kCapacity = 128;
  // Data events in the queue at most, of all peers together (the rest is the engine's own),
  // and of one peer.
  static constexpr size_t kDataShare = 64;
  static constexpr size_t kDataPerPeer = 16;

  Events();
  // Never blocks. A full or closed queue drops the event and sets the overflow flag.
  void post(Event event);
  // A viewer's data event (DataMessage or DataRejected) that `budget` has paid for. Never
  // blocks and never sets the overflow flag: an event beyond the peer's or all peers' share
  // of the queue, or posted to a closed queue, is dropped and counted in `budget`.
  void post_data(Event event, std::shared_ptr<DataBudget> budget);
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
    size_t data_queued = 0;  // DataMessage and DataRejected events in `queue`
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace publish
