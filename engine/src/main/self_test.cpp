// Self-tests: GStreamer start-up, the required element factories and the smoke pipelines.
#include "main/self_test.hpp"

#include <gst/gst.h>

#include <array>

#include <fmt/format.h>

#include "gst/ref.hpp"
#include "main/smoke_pipeline.hpp"

namespace cli {

namespace {

std::expected<void, std::string> initialise_gstreamer() {
  GError* raw_error = nullptr;
  const bool initialised = gst_init_check(nullptr, nullptr, &raw_error);
  // Checked before `initialised` so that GStreamer's own message wins over the generic one when
  // both report failure.
  const gst::Error error(raw_error);
  if (error) return std::unexpected(gst::to_string(error->message));
  if (!initialised) return std::unexpected(std::string("GStreamer could not be initialised"));
  return {};
}

// Initialise, name the runtime in use, and require what the CPU smoke pipeline is made of.
std::expected<void, std::string> prepare() {
  if (auto ready = initialise_gstreamer(); !ready) return ready;
  const gst::CString version(gst_version_string());
  fmt::print(stderr, "{} (host development runtime)\n", gst::to_string(version.get()));
  // Only the CPU pipeline's elements; the SRTP test skips this step, so a missing SRTP element
  // shows up as a parse error instead.
  constexpr std::array<const char*, 3> kRequired = {"videotestsrc", "capsfilter", "fakesink"};
  for (const char* name : kRequired) {
    // Only whether a factory was found matters.
    const auto factory = gst::Ref<GstElementFactory>::adopt(gst_element_factory_find(name));
    if (!factory)
      return std::unexpected(fmt::format("missing required smoke-test element: {}", name));
  }
  return {};
}

}  // namespace

// Runs no pipeline, so media flow is not exercised.
std::expected<void, std::string> check() {
  if (auto ready = prepare(); !ready) return ready;
  fmt::print(stderr, "Required smoke-test elements found; media and hardware are not verified.\n");
  return {};
}

std::expected<void, std::string> smoke_test() {
  if (auto ready = prepare(); !ready) return ready;
  // kCpuSmokeFrames must equal the num-buffers in kCpuSmokeDescription, or EOS reports a frame
  // mismatch.
  if (auto passed = run_smoke_description(kCpuSmokeDescription, kCpuSmokeFrames, kSmokeDeadline);
      !passed) {
    return passed;
  }
  // The numbers in this text repeat kCpuSmokeDescription; changing one means changing the other.
  fmt::print(stderr,
             "Smoke test passed: 30 synthetic CPU frames, NV12 320x180 at nominal 30/1, EOS, clean "
             "shutdown.\nNo codec, GPU rendering, recording or publication was tested.\n");
  return {};
}

std::expected<void, std::string> srtp_smoke_test() {
  // Unlike the other two tests, this one prints no runtime line and checks no factories first.
  if (auto ready = initialise_gstreamer(); !ready) return ready;
  if (auto passed = run_smoke_description(kSrtpSmokeDescription, kSrtpSmokeFrames, kSmokeDeadline);
      !passed) {
    return passed;
  }
  // The "3" repeats kSrtpSmokeFrames.
  fmt::print(stderr, "SRTP smoke test passed: encrypted and decrypted 3 synthetic frames.\n");
  return {};
}

}  // namespace cli
