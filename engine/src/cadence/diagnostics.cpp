// Run diagnostics: input counts, arrival gaps, polling, cadence, submission, steady
// phase, GL and encoder timing, and the negotiated caps.
#include "cadence/diagnostics.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "gst/ref.hpp"

namespace cadence {

namespace {

using input::Uint128;
using Milliseconds = std::chrono::duration<double, std::milli>;

// A mean over zero items divides by one.
double mean_ms(Milliseconds total, uint64_t count) {
  // For example, 50 ms over 4 gaps gives 12.5 ms; a zero count returns the total unchanged.
  return total.count() / static_cast<double>(std::max<uint64_t>(count, 1));
}

Milliseconds nanoseconds(Uint128 total) {
  // The conversion to double is exact up to 2^53 ns (about 104 days) and rounds beyond that.
  return std::chrono::duration<double, std::nano>(static_cast<double>(total));
}

uint64_t frames_of(const input::Slot& slot) {
  // The frame count is read under the slot's own mutex, like every other read of the slot here.
  std::lock_guard lock(slot.mutex);
  return slot.frames;
}

uint64_t property_u64(GstElement* element, const char* name) {
  // A missing element, for example no videorate, reports 0 instead of being queried.
  if (element == nullptr) return 0;
  guint64 value = 0;
  // The named property must be a guint64, since the value is written through a guint64 pointer.
  g_object_get(element, name, &value, nullptr);
  return value;
}

}  // namespace

std::string arrival_line(const char* label, const input::Slot& slot) {
  // The whole line is built under one lock, so the bins, total and max come from the same moment.
  std::lock_guard lock(slot.mutex);
  uint64_t gaps = 0;
  // The sum of all six bins is the number of gaps, and it divides the total to give the mean.
  for (uint64_t band : slot.interval_histogram) gaps += band;
  const auto& bins = slot.interval_histogram;
  return fmt::format(
      "Source {} arrival gaps: mean={:.3f} ms; max={:.3f} ms; bins "
      "[<16,<25,<40,<60,<100,>=100 ms]=[{}, {}, {}, {}, {}, {}]",
      label, mean_ms(nanoseconds(slot.interval_total), gaps),
      nanoseconds(slot.interval_max).count(), bins[0], bins[1], bins[2], bins[3], bins[4], bins[5]);
}

std::string pad_caps(GstElement* element, const char* name) {
  // "unknown" covers three cases: no element, no pad of that name, or a pad without negotiated
  // caps.
  if (element == nullptr) return "unknown";
  auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(element, name));
  auto caps = gst::MiniRef<GstCaps>::adopt(pad ? gst_pad_get_current_caps(pad.get()) : nullptr);
  if (!caps) return "unknown";
  // CString frees the string that gst_caps_to_string allocated.
  gst::CString text(gst_caps_to_string(caps.get()));
  return gst::to_string(text.get());
}

void print_run_diagnostics(const RunReport& report) {
  // report.main_slot must point to a slot; it is dereferenced without a check.
  const uint64_t main = frames_of(*report.main_slot);
  uint64_t pip = 0;
  for (const auto* slot : report.pip_slots) pip += frames_of(*slot);
  // Several pictures-in-picture add up their frames; the gaps line reads the first one.
  static const input::Slot kNoPip;
  // With no PiP slots, the pip gaps line is printed from an empty static slot, which shows zeros.
  const input::Slot& first_pip = report.pip_slots.empty() ? kNoPip : *report.pip_slots.front();
  const auto& submission = report.submission;
  fmt::print(stderr, "Input frames: main={} pip={}; encoded={}; coalesced main frames={}\n", main,
             pip, report.encoded, submission.coalesced);
  fmt::print(stderr, "{}\n{}\n", arrival_line("main", *report.main_slot),
             arrival_line("pip", first_pip));
  fmt::print(stderr, "Control/source polling: {} iterations; mean={:.3f} ms; max={:.3f} ms\n",
             report.polling.iterations, mean_ms(report.polling.total, report.polling.iterations),
             Milliseconds(report.polling.max).count());
  fmt::print(stderr, "Source-driven cadence limit={}; rate drops={}; duplicated={}\n", report.fps,
             property_u64(report.cadence, "drop"), property_u64(report.cadence, "duplicate"));
  fmt::print(stderr,
             "Main submission: {} buffers; mean metadata/GL-reference copy={:.3f} ms; mean "
             "appsrc push={:.3f} ms\n",
             submission.submissions, mean_ms(submission.copy_total, submission.submissions),
             mean_ms(submission.push_total, submission.submissions));
  const auto& base = report.baselines;
  // std::min keeps each steady-phase difference from wrapping: main=100 with base.main=30 gives
  // 70, while a baseline of 120 gives 0.
  fmt::print(stderr,
             "Steady phase: {:.3f} seconds; main={} pip={} encoded={} coalesced={}; observed "
             "appsrc queue peak={}/2\n",
             report.steady_seconds, main - std::min(main, base.main), pip - std::min(pip, base.pip),
             report.encoded - std::min(report.encoded, base.encoded),
             submission.coalesced - std::min(submission.coalesced, base.coalesced),
             report.queue_peak);
  fmt::print(stderr,
             "GL scale/render/convert -> encoder input: {} buffers; mean wall time={:.3f} ms "
             "(includes dispatch/barriers and any explicit staging)\n",
             report.scale_count, mean_ms(report.scale_total, report.scale_count));
  fmt::print(stderr,
             "Encoder input -> H.264: {} frames; mean={:.3f} ms including codec handoff; "
             "excludes source/network acquisition\n",
             report.encode_count, mean_ms(report.encode_total, report.encode_count));
  // Caps are read as currently negotiated when this runs, not as they were during the steady
  // phase.
  fmt::print(stderr, "scene output: {}\n", pad_caps(report.scene, "src"));
  fmt::print(stderr, "encoder input: {}\n", pad_caps(report.output_encoder, "sink"));
  fmt::print(stderr, "encoded output: {}\n", pad_caps(report.encoded_sink, "sink"));
}

}  // namespace cadence
