// The failure cell.
#include "gst/failure.hpp"

#include <utility>

namespace gst {

void FailureCell::set(std::string message) {
  std::optional<std::string> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(message_, std::move(message));
  }
}

std::optional<std::string> FailureCell::read() const {
  std::lock_guard lock(mutex_);
  return message_;
}

void fail(FailureCell& cell, std::string message) {
  cell.set(std::move(message));
}

}  // namespace gst
