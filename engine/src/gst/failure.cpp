// The failure cell.
#include "gst/failure.hpp"

#include <utility>

#include "wake/wake.hpp"

namespace gst {

void FailureCell::set(std::string message) {
  std::optional<std::string> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(message_, std::move(message));
  }
  wake::post();  // the main loop ends the run at once
}

std::optional<std::string> FailureCell::read() const {
  std::lock_guard lock(mutex_);
  return message_;
}

void fail(FailureCell& cell, std::string message) {
  cell.set(std::move(message));
}

}  // namespace gst
