// Peers of a whole engine run for the tests and the soak benchmark, driven as the parent
// drives them: a receive-only webrtcbin viewer of a publication peer, and the pool tests'
// webrtcbin camera behind an input opened by command. Each helper relays offer, answer and
// ICE between the engine's events and its peer.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "camera.hpp"
#include "engine_process.hpp"
#include "gst/ref.hpp"

namespace peers {

// A receive-only webrtcbin that counts the H.264 frames it depayloads.
class Viewer {
 public:
  Viewer();
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Applies the engine's offer; returns the answer, applied locally (empty on failure).
  std::string answer(const std::string& offer);
  void add_candidate(uint32_t mline, const std::string& text);
  std::vector<std::pair<uint32_t, std::string>> take_candidates();
  uint64_t frames();

 private:
  static void on_pad(GstElement*, GstPad* pad, gpointer self);

  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstElement> rtc_;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::string>> candidates_;
  uint64_t frames_ = 0;
};

// Creates the peer (`client`, `generation`), negotiates it with `viewer` and relays ICE until
// the viewer has `frames` frames or `deadline` passes; the error says which step failed.
std::expected<void, std::string> watch(EngineProcess& engine, Viewer& viewer,
                                       const std::string& client, uint64_t generation,
                                       uint64_t frames, std::chrono::milliseconds deadline);

// Opens the input (`source`, `generation`, continuous), offers the camera's stream to it and
// relays ICE until the engine's input has decoded `frames` or `deadline` passes.
std::expected<void, std::string> open_camera(EngineProcess& engine, pool_test::Camera& camera,
                                             const std::string& source, uint64_t generation,
                                             uint64_t frames, std::chrono::milliseconds deadline);

// The input's decoded frame count from "input.status" (0 when it is not listed).
uint64_t input_frames(EngineProcess& engine, const std::string& source);

}  // namespace peers
