// Writes an RGBA picture as a new baseline JPEG file with libjpeg-turbo.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace snapshot {

// Creates `path` as a new file (refusing an existing one; permission bits 0666 less the
// umask), encodes `rgba` (width × height × 4 bytes, top row first, alpha ignored) at
// `quality` (0–100) through an 8192-byte buffer, syncs the data to the storage device and
// returns the file's size. A partly written file stays where it is.
std::expected<uint64_t, std::string> write_new_jpeg(const std::filesystem::path& path,
                                                    std::span<const uint8_t> rgba, uint32_t width,
                                                    uint32_t height, uint8_t quality);

}  // namespace snapshot
