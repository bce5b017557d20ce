// Reads the launch document, parses and validates it; running it is not built yet.
#include "runtime/driver.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "scene/parse.hpp"
#include "scene/validate.hpp"

namespace runtime {

namespace {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad())
    return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  return contents.str();
}

}  // namespace

std::expected<void, std::string> run(const std::filesystem::path& scene_path,
                                     const ModeParameters& mode) {
  auto text = read_file(scene_path);
  if (!text) return std::unexpected(text.error());
  auto scene = scene::parse(*text);
  if (!scene) return std::unexpected(scene.error());
  if (auto valid = scene::validate(*scene, mode.duration_limit_seconds); !valid) {
    return std::unexpected(valid.error());
  }
  return std::unexpected(
      "the scene runtime is not part of this build yet; the launch document is valid");
}

}  // namespace runtime
