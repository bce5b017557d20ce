// Helpers shared by the media-area tests: headless GL pipelines, MP4 fixtures and
// waiting on pipelines with a deadline.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "gst/ref.hpp"

namespace support {

// A pipeline carrying the engine's software GL display (Mesa surfaceless without X).
gst::Ref<GstElement> gl_pipeline();

// Parses a full pipeline description and installs the software GL display on it.
gst::Ref<GstElement> launch(const std::string& description);

// Plays a pipeline until EOS or error; returns the error text, or empty on EOS.
std::string play_to_end(GstElement* pipeline,
                        std::chrono::seconds deadline = std::chrono::seconds(20));

// Polls `done` every few milliseconds until it holds or the deadline passes.
bool wait_for(const std::function<bool()>& done,
              std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));

// Writes an H.264 MP4 of `frames` frames of videotestsrc at 30 fps.
void make_mp4(const std::filesystem::path& path, int frames, int width, int height);

// A fresh directory under the system temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace support
