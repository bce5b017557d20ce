// Bit rates: the launch document and the commands give kbit/s (1 kbit = 1000 bit), encoders
// take bit/s, kbit/s or units of 1024 bit/s. One type holds a rate and converts it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace media {

class BitRate {
 public:
  static constexpr BitRate kbps(uint32_t kilobits) { return BitRate(uint64_t{kilobits} * 1000); }

  constexpr uint64_t bits_per_second() const { return bits_; }

  // The rate in whole units of `unit_bits` bit/s (1 for bit/s, 1000 for kbit/s, 1024 for
  // the binary kilobit some encoders use), rounded down and saturating at the largest u32.
  constexpr uint32_t in_units_of(uint64_t unit_bits) const {
    return static_cast<uint32_t>(
        std::min<uint64_t>(bits_ / unit_bits, std::numeric_limits<uint32_t>::max()));
  }

  friend constexpr bool operator==(BitRate, BitRate) = default;

 private:
  explicit constexpr BitRate(uint64_t bits) : bits_(bits) {}
  uint64_t bits_;
};

}  // namespace media
