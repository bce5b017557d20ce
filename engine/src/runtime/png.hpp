// Writing the qualification frames as new RGBA PNG files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace runtime {

// Writes width × height RGBA pixels (8 bits a channel, rows top first) as a PNG file that
// must not exist yet: created with permission bits 0666 before the umask and written
// through an 8192-byte buffer. Fewer than width × height × 4 bytes fail with "invalid
// qualification frame length".
std::expected<void, std::string> write_new_png(const std::filesystem::path& path,
                                               std::span<const uint8_t> rgba, uint32_t width,
                                               uint32_t height);

}  // namespace runtime
