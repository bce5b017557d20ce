// The bounded publication event queue.
#include "publish/events.hpp"

#include "wake/wake.hpp"

namespace publish {

// Each copy of Events made from this one shares the same Shared block, so every callback posts
// into one queue that the main loop drains with take.
Events::Events() : shared_(std::make_shared<Shared>()) {}

void Events::post(Event event) {
  {
    std::lock_guard lock(shared_->mutex);
    // Data events posted through post_data also count toward kCapacity. Because they are capped at
    // kDataShare, at least kCapacity minus kDataShare (64) slots always stay free for events
    // posted here.
    if (shared_->closed || shared_->queue.size() >= kCapacity) {
      shared_->overflowed = true;
    } else {
      shared_->queue.push_back(std::move(event));
    }
  }
  // The event, or the overflow that fails the tick, is the main loop's next work.
  wake::post();
}

void Events::post_data(Event event, std::shared_ptr<DataBudget> budget) {
  {
    std::lock_guard lock(shared_->mutex);
    // A full share or a closed queue drops the event silently. The drop is only counted in the
    // peer's budget and never sets overflowed, so a viewer that floods its channel cannot fail the
    // tick. For example, a peer's seventeenth queued message is dropped while its sixteen earlier
    // ones wait.
    if (shared_->closed || shared_->data_queued >= kDataShare ||
        budget->queued.load() >= kDataPerPeer) {
      budget->dropped.fetch_add(1);
      return;
    }
    // Both counters rise together under the mutex and fall together in take, so data_queued always
    // equals the number of budgeted events in the queue.
    ++shared_->data_queued;
    budget->queued.fetch_add(1);
    event.budget = std::move(budget);
    shared_->queue.push_back(std::move(event));
  }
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
    // The budget is credited when the main loop takes the event, not when it finishes handling it.
    if (const auto& budget = taken.back().budget) {
      --shared_->data_queued;
      budget->queued.fetch_sub(1);
    }
  }
  return taken;
}

// Events already queued stay there and take still returns them.
void Events::close() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
}

}  // namespace publish
