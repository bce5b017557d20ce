// The three GStreamer self-tests of the command line; each reports on standard error.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace cli {

inline constexpr std::string_view kCpuSmokeDescription =
    "videotestsrc num-buffers=30 pattern=ball ! "
    "video/x-raw,format=NV12,width=320,height=180,framerate=30/1 ! "
    "fakesink name=output sync=false signal-handoffs=true";
inline constexpr uint64_t kCpuSmokeFrames = 30;

inline constexpr std::string_view kSrtpSmokeDescription =
    "videotestsrc num-buffers=3 ! video/x-raw,format=I420,width=64,height=48,framerate=30/1 ! "
    "rtpvrawpay ! srtpenc key=7d2e9b40c8a1f63e5b7d09c2a4e8f1b36d5a0c9e27b4f8d1a63c5e0b9f72 ! "
    "srtpdec ! rtpvrawdepay ! fakesink name=output sync=false signal-handoffs=true";
inline constexpr uint64_t kSrtpSmokeFrames = 3;

// --check: initialise GStreamer, print the runtime line, require the smoke-test elements.
std::expected<void, std::string> check();
// --smoke-test: as check, then push 30 synthetic CPU frames through to EOS.
std::expected<void, std::string> smoke_test();
// --srtp-smoke-test: initialise GStreamer, then an SRTP encrypt/decrypt round trip.
std::expected<void, std::string> srtp_smoke_test();

}  // namespace cli
