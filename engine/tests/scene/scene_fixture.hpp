// A valid launch document over real files in a fresh temporary folder; tests change one
// key at a time.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

// Owns a temporary folder and the asset files in it for as long as the object lives. Copying is
// deleted so that only one object ever removes the folder.
class SceneFixture {
 public:
  SceneFixture() {
    char pattern[] = "/tmp/zeltrane-scene-XXXXXX";
    // mkdtemp rewrites the six X characters inside the buffer and creates the folder, so the
    // pattern has to be a writable array rather than a string literal.
    folder_ = mkdtemp(pattern);
    // Each asset holds just the character x. That is enough for existence checks, and only the
    // missing-file cases depend on it.
    for (const char* name : {"main.mp4", "pip.mp4", "font.ttf", "model.fbx", "logo.png"}) {
      std::ofstream(folder_ / name) << "x";
    }
  }
  // Removes the folder and everything tests wrote into it, including an out directory that a case
  // creates.
  ~SceneFixture() { std::filesystem::remove_all(folder_); }
  SceneFixture(const SceneFixture&) = delete;
  SceneFixture& operator=(const SceneFixture&) = delete;

  // path("") gives the folder followed by a separator, which validate_test uses to build expected
  // messages.
  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  // Every path points into this folder. The out directory of sample_path is never created here, so
  // the sample and its siblings start out absent.
  nlohmann::json files_document() const {
    return {
        {"media_path", "software_gl"},
        {"software_reason", "no GPU on this machine"},
        {"inputs",
         {{"kind", "files"}, {"main_path", path("main.mp4")}, {"pip_path", path("pip.mp4")}}},
        {"width", 1280},
        {"height", 720},
        {"fps", 30},
        {"bitrate_kbps", 4000},
        {"duration_seconds", 5},
        {"model_path", path("model.fbx")},
        {"model_scale", 1.0},
        {"quaternion", {0, 0, 0, 1}},
        {"font_path", path("font.ttf")},
        {"font_size", 24},
        {"text", "HDG 123.5"},
        {"logo_path", path("logo.png")},
        {"pip_rect", {900, 40, 320, 180}},
        {"model_rect", {20, 480, 220, 220}},
        {"logo_rect", {20, 20, 128, 64}},
        {"text_rect", {300, 600, 600, 100}},
        {"sample_path", path("out/probe.mp4")},
    };
  }

  // Derived from the files document so that only the assigned-mode keys differ. A duration of 0 is
  // accepted in this mode, while the files document refuses it (ZeroDurationForFiles).
  nlohmann::json assigned_document() const {
    nlohmann::json document = files_document();
    document["inputs"] = {{"kind", "assigned"}};
    document["runtime_generation"] = 3;
    document["snapshot_directory"] = path("snapshots");
    document["duration_seconds"] = 0;
    return document;
  }

 private:
  std::filesystem::path folder_;
};
