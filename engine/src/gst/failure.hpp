// The failure cell: how streaming-thread callbacks hand an error to the main loop (inputs,
// encoder memory checks, support sessions).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace gst {

// A mutex-guarded optional message. Writers replace whatever is there, so the owner
// sees the last failure reported before it looked.
class FailureCell {
 public:
  void set(std::string message);
  std::optional<std::string> read() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> message_;
};

using SharedFailure = std::shared_ptr<FailureCell>;

inline SharedFailure make_failure_cell() {
  return std::make_shared<FailureCell>();
}

// Records a failure; callable from any thread, never blocks for longer than the swap.
void fail(FailureCell& cell, std::string message);

}  // namespace gst
