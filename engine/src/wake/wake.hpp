// The main loop's wake-up signal: threads that hand the main loop work (a command read, an
// outgoing slot freed, a frame decoded, a WebRTC event, a failure) post it without blocking,
// and the main loop sleeps on it, its bus and its next deadline instead of polling.
#pragma once

#include <chrono>
#include <optional>

namespace wake {

using Clock = std::chrono::steady_clock;

// Marks work for the main loop. Never blocks and never fails from the caller's view: a
// signal that is already pending stays pending. Callable from any thread, any time.
void post() noexcept;

// Why a wait ended.
enum class Woken { Posted, Descriptor, Deadline };

// Sleeps until a post since the last wait, until `descriptor` (if any) is readable, or
// until `deadline`; clears the pending post before returning, so a post made after this
// returns wakes the next wait. An interrupted or failed wait returns as at the deadline:
// the caller's loop checks everything anyway.
Woken wait(Clock::time_point deadline, std::optional<int> descriptor = std::nullopt) noexcept;

}  // namespace wake
