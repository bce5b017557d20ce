// Whole-file reads of regular files, bounded in size, for launch documents, fonts and images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace assets {

// Fonts, logos and embedded images stay far below this; anything larger is refused
// before it is read, so that a wrong path cannot fill the memory.
inline constexpr size_t kMaxAssetFileBytes = size_t{256} << 20;

// Why a read failed: the system's error text and its number (0 when the refusal is ours
// and no system call failed).
struct ReadError {
  std::string text;
  int os_error = 0;
  // "Is a directory (os error 21)": the text followed by the system's error number.
  std::string with_code() const;
};

// The bytes of the regular file at `path`, at most `max_bytes` of them. Directories,
// devices, pipes and sockets are refused (a directory as EISDIR), as is a larger file
// (EFBIG). Opening never waits on a pipe or device.
std::expected<std::vector<uint8_t>, ReadError> read_regular_file(const std::filesystem::path& path,
                                                                 size_t max_bytes);

// read_regular_file with the asset bound; an error is the system's error text.
std::expected<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path& path);

}  // namespace assets
