// Launch documents for publishing runs of the engine over "files" inputs made by
// scripts/make-probe-fixtures once per test program.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support.hpp"

// Makes the fixtures (320x240, 30 frames a second, `frames` frames) on first use and writes
// scene.json for a publishing run of `duration_seconds`.
inline std::filesystem::path publication_scene(int duration_seconds, int frames = 900) {
  static support::TempDir folder;
  const auto scene = folder.path() / "scene.json";
  const auto made = folder.path() / "made";
  if (!std::filesystem::exists(made)) {
    const std::string command = "bash '" + std::string(ZELTRANE_SOURCE_DIR) +
                                "/scripts/make-probe-fixtures' '" + folder.path().string() +
                                "' 320 240 " + std::to_string(frames) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    std::ofstream(made) << "";
  }
  auto document = nlohmann::json::parse(std::ifstream(scene));
  document["width"] = 320;
  document["height"] = 240;
  document["pip_rect"] = {200, 140, 100, 80};
  document["model_rect"] = {120, 20, 80, 80};
  document["logo_rect"] = {240, 20, 64, 48};
  document["text_rect"] = {10, 190, 120, 40};
  document["duration_seconds"] = duration_seconds;
  const auto path = folder.path() / ("publish-" + std::to_string(duration_seconds) + ".json");
  std::ofstream(path, std::ios::trunc) << document.dump();
  return path;
}
