// The diagnostic lines printed after a run's loop ended normally.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cadence/evidence.hpp"
#include "cadence/state.hpp"
#include "cadence/submission.hpp"
#include "input/slot.hpp"

namespace cadence {

struct PollingStats {
  uint64_t iterations = 0;
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds max{0};
};

struct RunReport {
  // The inputs shown as main and as pictures-in-picture (with assigned inputs, the sources the
  // composition names at the end; the main slot stays empty when it names none).
  const input::Slot* main_slot = nullptr;
  std::vector<const input::Slot*> pip_slots;
  uint64_t encoded = 0;
  SubmissionStats submission;
  PollingStats polling;
  uint32_t fps = 0;
  GstElement* cadence = nullptr;  // the videorate
  GstElement* scene = nullptr;    // the glfilterapp
  GstElement* output_encoder = nullptr;
  GstElement* encoded_sink = nullptr;
  uint64_t scale_count = 0;
  std::chrono::nanoseconds scale_total{0};
  uint64_t encode_count = 0;
  std::chrono::nanoseconds encode_total{0};
  Baselines baselines;
  double steady_seconds = 0;
  uint64_t queue_peak = 0;
};

// "Source {label} arrival gaps: ..." for one slot.
std::string arrival_line(const char* label, const input::Slot& slot);
// The current caps of an element's pad as text, "unknown" without caps.
std::string pad_caps(GstElement* element, const char* pad);

// Writes the nine diagnostics to standard error.
void print_run_diagnostics(const RunReport& report);

}  // namespace cadence
