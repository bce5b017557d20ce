// The encoded qualification sample: the first 30 access units of a probe's output,
// decoded afterwards with a separate software pipeline.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "gst/ref.hpp"

namespace qualification {

inline constexpr size_t kSampleFrames = 30;
inline constexpr uint64_t kSampleByteLimit = 16 * 1024 * 1024;

// Shared (std::shared_ptr) between the encoded-output callback and the runtime driver.
class EncodedSample {
 public:
  // Keeps the sample while fewer than 30 are kept; fails when the bytes offered so far
  // exceed 16 MiB.
  std::expected<void, std::string> retain(GstSample* sample);
  // Decodes the 30 kept samples and returns the 30th frame as RGBA bytes, rows top first.
  std::expected<std::vector<uint8_t>, std::string> decode(int32_t width, int32_t height) const;

  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<gst::MiniRef<GstSample>> samples_;
  uint64_t retained_bytes_ = 0;
};

}  // namespace qualification
