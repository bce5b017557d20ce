// Opus fan-out: bounded per subscriber by its appsrc queue, never blocking the input.
#include "audio/audio.hpp"

#include <gst/app/gstappsrc.h>

#include <utility>

namespace audio {

// Keeping the hub's shared_ptr here keeps the hub alive until this subscription gives its key
// back.
Subscription::Subscription(std::string key, gst::Ref<GstElement> appsrc, std::shared_ptr<Audio> hub)
    : key_(std::move(key)), appsrc_(std::move(appsrc)), hub_(std::move(hub)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Releasing first takes this object's own key out of its hub; overwriting the fields without
    // it would leave that appsrc registered with no subscription to remove it.
    release();
    key_ = std::move(other.key_);
    appsrc_ = std::move(other.appsrc_);
    // Moving the shared_ptr leaves other.hub_ null, so other's destructor does not unsubscribe the
    // key now held here.
    hub_ = std::move(other.hub_);
  }
  return *this;
}

Subscription::~Subscription() {
  release();
}

void Subscription::release() {
  // std::exchange nulls hub_ before the call, so a second release (for example the destructor
  // after a move-assignment) does nothing; appsrc_ is still held while the hub compares its
  // address.
  if (hub_) std::exchange(hub_, nullptr)->unsubscribe(key_, appsrc_.get());
  appsrc_ = gst::Ref<GstElement>();
}

std::expected<void, std::string> Audio::push(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  // Each rejected sample returns before the lock, so it changes neither the caps nor the counters.
  if (caps == nullptr) return std::unexpected("remote-support Opus caps absent");
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr) return std::unexpected("remote-support Opus packet absent");
  const GstSegment* segment = gst_sample_get_segment(sample);
  GstClockTime running_time = GST_CLOCK_TIME_NONE;
  // Only a TIME segment with a valid PTS can be converted; otherwise running_time stays
  // GST_CLOCK_TIME_NONE and the check below rejects the packet.
  if (segment != nullptr && segment->format == GST_FORMAT_TIME && GST_BUFFER_PTS_IS_VALID(buffer)) {
    running_time = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  }
  if (!GST_CLOCK_TIME_IS_VALID(running_time)) {
    return std::unexpected("remote-support audio running time absent");
  }

  std::lock_guard lock(mutex_);
  // Replaced on every packet, so subscribe hands a new appsrc the latest caps.
  caps_ = gst::MiniRef<GstCaps>::adopt(gst_caps_copy(caps));
  // Counted even when there are no subscribers or every subscriber skips it.
  packets_ += 1;
  uint64_t drops = 0;
  for (auto& [key, appsrc] : subscribers_) {
    GstCaps* copy = gst_caps_copy(caps_.get());
    // gst_app_src_set_caps takes its own reference, so the local copy is dropped right after.
    gst_app_src_set_caps(GST_APP_SRC(appsrc.get()), copy);
    gst_caps_unref(copy);
    guint64 queued = 0;
    g_object_get(appsrc.get(), "current-level-buffers", &queued, nullptr);
    // With the limit of 64, an appsrc already holding 64 queued buffers misses this packet and
    // adds one drop; the push never waits for it.
    if (queued >= kSubscriberQueueLimit) {
      drops += 1;
      continue;
    }
    // A shallow copy shares the payload memory; only the timestamp differs.
    GstBuffer* retimed = gst_buffer_copy(buffer);
    // With a segment of rate 1, base 0 and start 2 s, a PTS of 5 s becomes 3 s.
    GST_BUFFER_PTS(retimed) = running_time;
    // The push takes ownership of retimed whatever it returns; a non-OK flow also counts as a
    // drop.
    if (gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), retimed) != GST_FLOW_OK) drops += 1;
  }
  dropped_ += drops;
  return {};
}

std::expected<Subscription, std::string> Audio::subscribe(std::string key,
                                                          gst::Ref<GstElement> appsrc) {
  if (!appsrc || !GST_IS_APP_SRC(appsrc.get())) {
    return std::unexpected("remote-support audio subscriber is not an appsrc");
  }
  std::lock_guard lock(mutex_);
  // Subscribing before the first packet fails, because the appsrc would have no caps to start
  // from.
  if (!caps_) return std::unexpected("remote-support audio not ready");
  gst_app_src_set_caps(GST_APP_SRC(appsrc.get()), caps_.get());
  // An earlier appsrc under the same key is replaced; its subscription's release later finds a
  // different appsrc and leaves this one in place.
  subscribers_.insert_or_assign(key, appsrc);
  // shared_from_this requires that the hub is owned by a std::shared_ptr.
  return Subscription(std::move(key), std::move(appsrc), shared_from_this());
}

gst::MiniRef<GstCaps> Audio::caps() const {
  std::lock_guard lock(mutex_);
  return caps_;
}

Counters Audio::counters() const {
  std::lock_guard lock(mutex_);
  return {packets_, dropped_};
}

void Audio::unsubscribe(const std::string& key, const GstElement* appsrc) {
  gst::Ref<GstElement> released;
  {
    std::lock_guard lock(mutex_);
    auto entry = subscribers_.find(key);
    // A later subscription under the same key replaced this one; it stays.
    if (entry == subscribers_.end() || entry->second.get() != appsrc) return;
    // Moving the reference out lets its final unref run at function exit, after the mutex is
    // released.
    released = std::move(entry->second);
    subscribers_.erase(entry);
  }
}

}  // namespace audio
