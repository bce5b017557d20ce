// The runtime driver: reads, validates and runs one launch document in a probe or engine mode.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace runtime {

struct ModeParameters {
  bool publication = false;             // publisher and JSON control channel on stdin/stdout
  uint64_t duration_limit_seconds = 0;  // upper bound for duration_seconds
};

std::expected<void, std::string> run(const std::filesystem::path& scene_path,
                                     const ModeParameters& mode);

}  // namespace runtime
