// Render evidence readiness, the evidence deadline and the probe duration.
#include "cadence/evidence.hpp"

namespace cadence {

std::expected<Evidence::Step, std::string> Evidence::check(Clock::time_point now, uint64_t encoded,
                                                           bool publisher_ready) {
  // Readiness is latched once; after that the deadline is never checked again.
  if (!ready_at_) {
    if (encoded > 0 && publisher_ready) {
      ready_at_ = now;
      return Step::BecameReady;
    }
    // The comparison is strict: at exactly 12 seconds the run still waits.
    if (now - loop_start_ > kEvidenceDeadline) {
      return std::unexpected("native probe did not produce encoded output within 12 seconds");
    }
    return Step::Waiting;
  }
  // A duration of 0 means the run is unbounded and stays Running.
  if (duration_seconds_ > 0) {
    // Whole seconds are truncated: with a duration of 5, a span of 4.9 s keeps Running, and a
    // negative span never finishes.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *ready_at_).count();
    if (whole >= 0 && static_cast<uint64_t>(whole) >= duration_seconds_) return Step::Finished;
  }
  return Step::Running;
}

double Evidence::ready_after_seconds() const {
  if (!ready_at_) return 0;
  // This only counts if ready_at_ is set; otherwise 0 is returned.
  return std::chrono::duration<double>(*ready_at_ - loop_start_).count();
}

double Evidence::steady_seconds(Clock::time_point now) const {
  if (!ready_at_) return 0;
  return std::chrono::duration<double>(now - *ready_at_).count();
}

}  // namespace cadence
