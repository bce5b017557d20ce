// The bounded publication event queue.
#include "publish/events.hpp"

#include "wake/wake.hpp"

namespace publish {

Events::Events() : shared_(std::make_shared<Shared>()) {}

void Events::post(Event event) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed || shared_->queue.size() >= kCapacity) {
      shared_->overflowed = true;
    } else {
      shared_->queue.push_back(std::move(event));
    }
  }
  // The event, or the overflow that fails the tick, is the main loop's next work.
  wake::post();
}

bool Events::overflowed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->overflowed;
}

std::vector<Event> Events::take(size_t at_most) {
  std::vector<Event> taken;
  std::lock_guard lock(shared_->mutex);
  while (taken.size() < at_most && !shared_->queue.empty()) {
    taken.push_back(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
  }
  return taken;
}

void Events::close() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
}

}  // namespace publish
