// Fan-out of one encoder's frames to the peers' appsrcs. Runs on the encoder appsink's
// streaming thread; each lock is held for a few operations only, never while pushing.
#include "publish/fanout.hpp"

#include <gst/app/gstappsrc.h>

#include <vector>

#include "publish/codec.hpp"
#include "wake/wake.hpp"

namespace publish {
namespace {

// An appsrc holding this many buffers belongs to a peer that cannot keep up.
constexpr guint64 kMaxQueuedBuffers = 8;

void raise_to(std::atomic<uint64_t>& maximum, uint64_t value) {
  uint64_t seen = maximum.load();
  while (seen < value && !maximum.compare_exchange_weak(seen, value)) {
  }
}

// The main loop removes the peer at once rather than at its next housekeeping check.
void fail(Feed& feed) {
  if (feed.failed && !feed.failed->exchange(true)) wake::post();
}

bool failed(const Feed& feed) {
  return feed.failed && feed.failed->load();
}

// Steps of one frame for one peer; the frame is withheld, not an error, whenever the peer
// may not take it yet. The feed's lock is held throughout: a feed copied out of the
// subscriber list before a tier switch moved it is no longer this Fanout's, and a switch
// cannot set the new caps while an old-tier frame is between its checks and its push.
void deliver(const Fanout& source, Feed& feed, GstBuffer* buffer, GstCaps* caps, bool caps_changed,
             GstClockTime running_time, uint8_t stream_level) {
  std::lock_guard lock(feed.mutex);
  if (feed.source != &source) return;
  if (feed.level.load() < stream_level) {
    feed.needs_keyframe.store(true);
    return;
  }
  auto* appsrc = GST_APP_SRC(feed.appsrc.get());
  if (caps_changed) {
    auto copy = gst::MiniRef<GstCaps>::adopt(gst_caps_copy(caps));
    gst_app_src_set_caps(appsrc, copy.get());
    feed.needs_keyframe.store(true);
  }
  if (!feed.active.load() || failed(feed)) return;
  if (feed.needs_keyframe.load()) {
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return;
    // A peer held back by its level during a caps change missed those caps; it restarts
    // here, so it gets them now. Only at restarts, so the per-frame path stays unchanged.
    auto current = gst::MiniRef<GstCaps>::adopt(gst_app_src_get_caps(appsrc));
    if (!current || !gst_caps_is_equal(current.get(), caps)) {
      auto copy = gst::MiniRef<GstCaps>::adopt(gst_caps_copy(caps));
      gst_app_src_set_caps(appsrc, copy.get());
    }
    feed.needs_keyframe.store(false);
  }
  if (gst_app_src_get_current_level_buffers(appsrc) >= kMaxQueuedBuffers) {
    // The peer's sending thread is behind (a busy machine): this frame is skipped and the
    // peer restarts at the next keyframe rather than being dropped.
    feed.skipped.fetch_add(1);
    feed.needs_keyframe.store(true);
    return;
  }
  // A new buffer that shares the encoded memory, stamped on the peer pipeline's time line.
  GstBuffer* copy = gst_buffer_copy(buffer);
  GST_BUFFER_PTS(copy) = running_time;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  if (gst_app_src_push_buffer(appsrc, copy) != GST_FLOW_OK) {
    fail(feed);
    return;
  }
  feed.submitted.fetch_add(1);
}

}  // namespace

std::expected<void, std::string> Fanout::push(GstSample* sample) {
  GstCaps* caps = sample == nullptr ? nullptr : gst_sample_get_caps(sample);
  if (caps == nullptr) return std::unexpected("encoded caps absent");
  bool caps_changed = false;
  {
    std::lock_guard lock(mutex_);
    caps_changed = !caps_ || !gst_caps_is_equal(caps_.get(), caps);
    // Caps in a sample are never written again, so a reference is as good as a copy.
    if (caps_changed) caps_ = gst::MiniRef<GstCaps>::borrow(caps);
  }

  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr) return std::unexpected("encoded buffer absent");
  const uint64_t size = gst_buffer_get_size(buffer);
  frames_.fetch_add(1);
  bytes_.fetch_add(size);
  raise_to(max_frame_bytes_, size);
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) keyframes_.fetch_add(1);

  std::vector<std::shared_ptr<Feed>> feeds;
  {
    std::lock_guard lock(feeds_mutex_);
    feeds.reserve(feeds_.size());
    for (const auto& [key, feed] : feeds_) feeds.push_back(feed);
  }
  if (feeds.empty()) return {};

  const GstSegment* segment = gst_sample_get_segment(sample);
  GstClockTime running_time = GST_CLOCK_TIME_NONE;
  if (segment != nullptr && segment->format == GST_FORMAT_TIME && GST_BUFFER_PTS_IS_VALID(buffer)) {
    running_time = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  }
  if (!GST_CLOCK_TIME_IS_VALID(running_time)) return std::unexpected("encoded running time absent");
  auto profile = avc_profile(caps);
  if (!profile) return std::unexpected(profile.error());

  for (const auto& feed : feeds) {
    deliver(*this, *feed, buffer, caps, caps_changed, running_time, profile->level);
  }
  return {};
}

bool Fanout::ready() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(caps_);
}

gst::MiniRef<GstCaps> Fanout::caps() const {
  std::lock_guard lock(mutex_);
  if (!caps_) return {};
  return gst::MiniRef<GstCaps>::adopt(gst_caps_copy(caps_.get()));
}

void Fanout::clear_caps() {
  std::lock_guard lock(mutex_);
  caps_.reset();
}

void Fanout::subscribe(FeedKey key, std::shared_ptr<Feed> feed) {
  {
    std::lock_guard lock(feed->mutex);
    feed->source = this;
  }
  std::lock_guard lock(feeds_mutex_);
  feeds_[std::move(key)] = std::move(feed);
}

std::shared_ptr<Feed> Fanout::unsubscribe(const FeedKey& key) {
  std::shared_ptr<Feed> feed;
  {
    std::lock_guard lock(feeds_mutex_);
    auto found = feeds_.find(key);
    if (found == feeds_.end()) return nullptr;
    feed = std::move(found->second);
    feeds_.erase(found);
  }
  // Waits for a push into this feed that is already under way.
  std::lock_guard lock(feed->mutex);
  if (feed->source == this) feed->source = nullptr;
  return feed;
}

uint64_t Fanout::frames() const {
  return frames_.load();
}
uint64_t Fanout::bytes() const {
  return bytes_.load();
}
uint64_t Fanout::max_frame_bytes() const {
  return max_frame_bytes_.load();
}
uint64_t Fanout::keyframes() const {
  return keyframes_.load();
}

}  // namespace publish
