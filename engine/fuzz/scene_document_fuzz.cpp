// Fuzz target: any bytes as a launch document must parse and validate to a value or an
// error message, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "scene/parse.hpp"
#include "scene/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto scene = scene::parse(text);
  if (scene) {
    (void)scene::validate(*scene, 30);
    (void)scene::validate(*scene, std::numeric_limits<uint64_t>::max());
  }
  return 0;
}
