// RGB PSNR of the decoded output against the pre-encode readback.
#include "qualification/compare.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qualification {

std::expected<double, std::string> rgb_psnr(std::span<const uint8_t> readback,
                                            std::span<const uint8_t> decoded) {
  // Equal, non-empty lengths are the only size check made here. A length of 1 to 3 bytes passes it
  // but holds no whole pixel, which the next check catches.
  if (readback.empty() || decoded.empty() || readback.size() != decoded.size()) {
    return std::unexpected("qualification frame dimensions differ");
  }
  // Any bytes past the last whole pixel are ignored.
  const size_t pixels = readback.size() / 4;
  if (pixels == 0) return std::unexpected("qualification frame dimensions differ");
  // Each pixel adds at most 3 × 255² = 195075, so the sum fits in 64 bits for up to about 9×10^13
  // pixels.
  uint64_t sum = 0;
  for (size_t pixel = 0; pixel < pixels; ++pixel) {
    for (size_t channel = 0; channel < 3; ++channel) {
      const int64_t difference =
          int64_t{readback[pixel * 4 + channel]} - decoded[pixel * 4 + channel];
      sum += static_cast<uint64_t>(difference * difference);
    }
  }
  // Identical frames would divide by a zero mse, so they are reported as infinitely good instead.
  if (sum == 0) return std::numeric_limits<double>::infinity();
  const double mse = static_cast<double>(sum) / (static_cast<double>(pixels) * 3.0);
  // 65025 is 255². For example, every channel off by 5 gives mse 25 and 10·log10(2601) ≈ 34.15 dB,
  // which passes kMinimumPsnr.
  return 10.0 * std::log10(65025.0 / mse);
}

std::expected<void, std::string> compare(std::span<const uint8_t> readback,
                                         std::span<const uint8_t> decoded) {
  auto psnr = rgb_psnr(readback, decoded);
  if (!psnr) return std::unexpected(psnr.error());
  fmt::print(stderr,
             "Qualification: 30 H.264 frames decoded to EOS after live teardown; frame 30 RGB "
             "PSNR={:.2f} dB against pre-encode readback (includes chroma subsampling)\n",
             *psnr);
  // The value is printed before this test, so a failing run still shows it. An infinite ratio
  // always passes.
  if (*psnr < kMinimumPsnr) {
    return std::unexpected("encoded sample differs materially from the native scene");
  }
  return {};
}

}  // namespace qualification
