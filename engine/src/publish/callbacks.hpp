// What one peer's GStreamer callbacks carry: the event queue and the peer's identity. Each
// signal handler, probe and promise gets its own heap copy, freed with the handler.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "publish/events.hpp"

namespace publish {

struct Poster {
  mutable Events events;  // posting never blocks; copies share the queue
  std::string client_id;
  uint64_t generation = 0;

  Event event(EventKind kind) const {
    Event made;
    made.client_id = client_id;
    made.generation = generation;
    made.kind = kind;
    return made;
  }
  void post(EventKind kind) const { events.post(event(kind)); }
  void post_text(EventKind kind, std::string text) const {
    Event made = event(kind);
    made.text = std::move(text);
    events.post(std::move(made));
  }

  static void free(gpointer data, GClosure*) { delete static_cast<Poster*>(data); }
  static void free_data(gpointer data) { delete static_cast<Poster*>(data); }
};

// What a data channel's message callbacks carry: the peer's poster and its data budget.
struct DataPoster {
  Poster poster;
  std::shared_ptr<DataBudget> budget;

  // Whether the budget pays for one more message now (asked before the message is read, so
  // that an excess costs no parsing).
  bool spend() const { return budget->spend(std::chrono::steady_clock::now()); }
  void post(Event event) const { poster.events.post_data(std::move(event), budget); }

  static void free(gpointer data, GClosure*) { delete static_cast<DataPoster*>(data); }
};

// A negotiation promise that posts `success` (with the reply's text, if any) or
// NegotiationFailed with `stage`.
struct PromiseTarget {
  Poster poster;
  std::string stage;
  std::string text;  // posted with LocalDescription
};
GstPromise* negotiation_promise(PromiseTarget target, void (*on_reply)(GstPromise*, gpointer));

}  // namespace publish
