// Fuzzes composition assignments as "composition.commit" reads them: the strict reader, the
// checks against an empty slot map, the JSON written back, and the placement of every PiP
// of an accepted assignment, which must lie inside the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "composition/assignment.hpp"
#include "json/parse.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 262'144) return 0;
  // The first eight bytes choose the output and source sizes; the rest is the document.
  if (size < 8) return 0;
  uint16_t sizes[4];
  std::memcpy(sizes, data, sizeof sizes);
  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
  auto args = json::parse(text);
  if (!args) return 0;
  auto assignment = composition::Assignment::parse(*args);
  if (!assignment) {
    require(!assignment.error().empty());
    return 0;
  }
  const auto now = input::Clock::now();
  auto valid = assignment->validate_locked({}, assignment->generation, 0, now);
  if (!valid) {
    require(!valid.error().empty());
    return 0;
  }
  const auto written = assignment->to_json();
  require(written.contains("inputGenerations"));
  const auto taken = assignment->snapshot_locked({}, now);
  require(taken.pips.empty() && !taken.main_sample);

  const int32_t width = 1 + sizes[0] % 8192;
  const int32_t height = 1 + sizes[1] % 8192;
  for (const auto& pip : assignment->pip) {
    const auto rect = composition::place_pip(pip.position, sizes[2], sizes[3], width, height);
    require(rect.width >= 1 && rect.height >= 1);
    require(rect.x >= 0 && rect.y >= 0);
    require(rect.x + rect.width <= width && rect.y + rect.height <= height);
  }
  return 0;
}
