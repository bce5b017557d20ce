// The input pool: camera inputs the parent opens at run time, their WebRTC negotiation
// (with the parent or a Vessor signalling server), their supervision on every tick, and
// the shared map of their frame slots.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gst/ref.hpp"
#include "input/slot.hpp"
#include "json/value.hpp"
#include "pool/connection.hpp"
#include "scene/scene.hpp"

namespace input {
struct Elements;
}

namespace pool {

// The slots of the open inputs by sourceId, read by composition and support sessions.
// The mutex is held only for one insertion, removal, lookup or count.
struct SlotMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<input::Slot>> slots;
};
using SharedSlots = std::shared_ptr<SlotMap>;

struct Session;
struct Signal;
struct Open;

// Not thread-safe by itself: its owner guards it with one mutex (SharedPool), held for a
// whole command or tick. GStreamer callbacks never reach it; they queue signals.
class Pool {
 public:
  // The monotonic clock that ages sessions and frames; tests set it by hand.
  using Now = std::function<input::Clock::time_point()>;

  Pool(gst::Ref<GstElement> pipeline, scene::MediaPath decoder_path, Now now = input::Clock::now);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one "input.*" command; the result is the command's answer.
  std::expected<nlohmann::json, std::string> command(std::string_view name,
                                                     const json::Value& args);
  // Supervises every open input; returns the events to write, in order.
  std::vector<nlohmann::json> tick();
  // Closes one input (an unknown sourceId is not an error).
  std::expected<void, std::string> close(const std::string& source_id);
  // Closes every input in sourceId order; the first error stops it.
  std::expected<void, std::string> close_all();
  // True when a pipeline error from `source` belongs to an input, which is then failed.
  bool isolate_error(GstObject* source);
  SharedSlots slots() const { return slots_; }

 private:
  using Json = nlohmann::json;
  std::expected<Json, std::string> open(const json::Value& args);
  std::expected<Json, std::string> description(const json::Value& args);
  std::expected<Json, std::string> ice(const json::Value& args);
  std::expected<Json, std::string> offer(const json::Value& args);
  std::expected<Json, std::string> close_command(const json::Value& args);
  std::expected<Json, std::string> status(const json::Value& args) const;
  Json diagnostics() const;
  // The open, unfailed session of that source and generation.
  std::expected<Session*, std::string> session(const std::string& source_id, uint64_t generation);
  std::expected<void, std::string> prepare(Session& session, const Open& request);
  void supervise(Session& session);
  void handle(const std::string& source_id, Session& session, Signal signal,
              std::vector<nlohmann::json>& events);
  void tick_session(const std::string& source_id, Session& session,
                    std::vector<nlohmann::json>& events);
  // Remembers an input's elements among the departed before they leave the pipeline.
  void depart(const input::Elements& elements);
  // Takes an input that could not be prepared out of the pipeline again.
  void discard(const input::Elements& elements);

  gst::Ref<GstElement> pipeline_;
  SharedSlots slots_ = std::make_shared<SlotMap>();
  uint64_t next_number_ = 100;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::map<std::string, uint64_t> retired_;
  // The elements of the most recently closed (or discarded) inputs: errors they posted just
  // before they left the pipeline are still theirs, not the run's.
  std::deque<gst::Ref<GstElement>> departed_;
  Retirement retiring_;
  scene::MediaPath decoder_path_;
  Now now_;
};

struct SharedPool {
  SharedPool(gst::Ref<GstElement> pipeline, scene::MediaPath decoder_path)
      : pool(std::move(pipeline), decoder_path) {}
  std::mutex mutex;
  Pool pool;
};

}  // namespace pool
