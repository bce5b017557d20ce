// One encoder's output handed to every peer that subscribed to it: the encoder's frames are
// encoded once and pushed into each peer's own "frames" appsrc.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "gst/ref.hpp"

namespace publish {

class Fanout;

// One peer's subscription.
struct Feed {
  gst::Ref<GstElement> appsrc;  // the peer's "frames" appsrc
  std::shared_ptr<std::atomic<bool>> failed;
  std::atomic<uint64_t> submitted{0};
  // Frames not pushed because 8 were already waiting (a starved peer on a busy machine);
  // the feed then restarts at the next keyframe.
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint8_t> level{0};
  std::atomic<bool> active{false};
  std::atomic<bool> needs_keyframe{true};

  // Held by a push from its checks to its appsrc push, and by the main loop while it
  // deactivates the feed or moves it between Fanouts: once either returns, no frame of the
  // old source is on its way into the appsrc.
  std::mutex mutex;
  const Fanout* source = nullptr;  // the Fanout the feed is subscribed to; under `mutex`

  void deactivate() {
    std::lock_guard lock(mutex);
    active.store(false);
  }
};

using FeedKey = std::pair<std::string, uint64_t>;  // (clientId, generation)

class Fanout {
 public:
  // Streaming thread: stores the caps, counts the frame and hands it to every feed.
  std::expected<void, std::string> push(GstSample* sample);
  bool ready() const;
  // A copy of the stored caps, or an empty handle.
  gst::MiniRef<GstCaps> caps() const;
  void clear_caps();
  void subscribe(FeedKey key, std::shared_ptr<Feed> feed);
  // The feed that was subscribed under `key`, or null.
  std::shared_ptr<Feed> unsubscribe(const FeedKey& key);
  uint64_t frames() const;
  uint64_t bytes() const;
  uint64_t max_frame_bytes() const;
  uint64_t keyframes() const;
  std::atomic<uint64_t> keyframe_requests{0};

 private:
  mutable std::mutex mutex_;  // the caps
  gst::MiniRef<GstCaps> caps_;
  mutable std::mutex feeds_mutex_;  // the subscribers
  std::map<FeedKey, std::shared_ptr<Feed>> feeds_;
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> max_frame_bytes_{0};
  std::atomic<uint64_t> keyframes_{0};
};

}  // namespace publish
