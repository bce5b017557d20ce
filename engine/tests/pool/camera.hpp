// An in-process camera for pool tests: a live H.264 (and optionally Opus) webrtcbin
// sender, with its local candidates collected for the test to relay as the parent would.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gst/ref.hpp"

namespace pool_test {

class Camera {
 public:
  explicit Camera(bool audio = false);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  GstElement* webrtc() const { return webrtc_.get(); }
  void play();
  void stop();

  // The camera's own offer, already applied locally; returns its SDP text.
  std::string offer();
  // Applies the engine's offer and returns the camera's answer (applied locally).
  std::string answer(const std::string& offer_sdp);
  // Applies the engine's answer.
  std::string accept(const std::string& answer_sdp);
  void add_candidate(uint32_t index, const std::string& candidate);
  // Candidates found since the last call.
  std::vector<std::pair<uint32_t, std::string>> take_candidates();

 private:
  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstElement> webrtc_;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::string>> candidates_;
};

}  // namespace pool_test
