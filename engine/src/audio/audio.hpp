// The per-input Opus hub: fans every received packet out to the appsrc of each subscriber.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gst/ref.hpp"

namespace audio {

class Audio;

// A subscriber's hold on one hub; dropping it removes its key from the hub while the key
// still names this subscription's appsrc (a later subscription under the key replaced it
// otherwise, and stays).
class Subscription {
 public:
  Subscription(std::string key, gst::Ref<GstElement> appsrc, std::shared_ptr<Audio> hub);
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  const std::string& key() const { return key_; }

 private:
  void release();
  std::string key_;
  // Held so that its address cannot be reused by another appsrc while this lives.
  gst::Ref<GstElement> appsrc_;
  std::shared_ptr<Audio> hub_;
};

struct Counters {
  uint64_t packets = 0;
  uint64_t dropped = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
};

// A subscriber whose appsrc already queues this many buffers skips the packet.
inline constexpr guint64 kSubscriberQueueLimit = 64;

// Shared between the input slot, its audio callback and every subscription, so it is
// always held by a std::shared_ptr; all state sits behind one mutex, which is held for
// the whole fan-out of one packet.
class Audio : public std::enable_shared_from_this<Audio> {
 public:
  // Takes one Opus packet from the input's audio appsink and copies it, retimed to the
  // input pipeline's running time, into every subscriber's appsrc.
  std::expected<void, std::string> push(GstSample* sample);
  // Registers appsrc under key (replacing an earlier subscriber of the same key).
  std::expected<Subscription, std::string> subscribe(std::string key, gst::Ref<GstElement> appsrc);
  // The latest packet's caps, or none before the first packet.
  gst::MiniRef<GstCaps> caps() const;
  Counters counters() const;

 private:
  friend class Subscription;
  void unsubscribe(const std::string& key, const GstElement* appsrc);

  mutable std::mutex mutex_;
  gst::MiniRef<GstCaps> caps_;
  std::map<std::string, gst::Ref<GstElement>> subscribers_;
  uint64_t packets_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace audio
