// Fan-out of one encoder's frames to the peers' appsrcs.
#include "publish/fanout.hpp"

namespace publish {

std::expected<void, std::string> Fanout::push(GstSample* sample) {
  if (sample == nullptr) return std::unexpected("fanout sample is missing");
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
  std::lock_guard lock(mutex_);
  feeds_[std::move(key)] = std::move(feed);
}

std::shared_ptr<Feed> Fanout::unsubscribe(const FeedKey& key) {
  std::lock_guard lock(mutex_);
  auto found = feeds_.find(key);
  if (found == feeds_.end()) return nullptr;
  auto feed = std::move(found->second);
  feeds_.erase(found);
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
