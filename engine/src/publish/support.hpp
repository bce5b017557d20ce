// A remote-support session: one input's newest decoded frame, paced into an encoding bin of
// its own at the receiver backend's limits, and distributed through its own Fanout.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio.hpp"
#include "gst/failure.hpp"
#include "gst/ref.hpp"
#include "input/slot.hpp"
#include "publish/fanout.hpp"
#include "scene/scene.hpp"

namespace publish {

// The session size for a w × h source within the backend's limits: never enlarged, even,
// at least 2.
std::pair<uint32_t, uint32_t> support_dimensions(uint32_t width, uint32_t height,
                                                 uint32_t max_width, uint32_t max_height);
// The size inside the Level 3.1 box (1280 × 720, or 720 × 1280 for portrait sessions).
std::pair<int32_t, int32_t> level_31_dimensions(uint32_t width, uint32_t height);

inline constexpr uint64_t kSupportSpacingNs = 33'000'000;
inline constexpr uint64_t kSupportRepeatNs = 1'000'000'000;
inline constexpr uint64_t kSupportDurationNs = 33'333'333;
inline constexpr guint kSupportQueuedSkip = 2;
// Support session bins are named this and a number.
inline constexpr const char* kSupportBinPrefix = "remote_support_";

class Support {
 public:
  static std::expected<std::unique_ptr<Support>, std::string> create(
      GstElement* pipeline, scene::MediaPath path, std::shared_ptr<input::Slot> slot,
      uint64_t generation, uint32_t max_width, uint32_t max_height, uint32_t max_bitrate);
  ~Support();
  Support(const Support&) = delete;
  Support& operator=(const Support&) = delete;

  // Pushes the slot's frame when it is new (at most every 33 ms) or once a second when it
  // is unchanged. False: the source has ended. An error: the session failed (also when its
  // encoded output failed on a streaming thread since the last tick).
  std::expected<bool, std::string> tick(GstElement* pipeline);
  // Falls back to Level 3.1 for a receiver that allows `allowed` (level_idc) at most.
  std::expected<void, std::string> limit_level(scene::MediaPath path, uint8_t allowed);
  // Takes the bin out of the pipeline.
  std::expected<void, std::string> close(GstElement* pipeline);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const std::shared_ptr<Fanout>& fanout() const { return fanout_; }
  const std::shared_ptr<audio::Audio>& audio() const { return audio_; }
  GstElement* encoder() const { return encoder_.get(); }
  GstElement* bin() const { return bin_.get(); }
  // What failed on the session's streaming threads, if anything did.
  std::optional<std::string> failure() const { return failure_->read(); }

 private:
  Support() = default;

  bool pushed_ = false;
  uint64_t last_push_ = 0;
  gst::Ref<GstElement> bin_;
  gst::Ref<GstElement> encoder_;
  std::shared_ptr<Fanout> fanout_;
  gst::SharedFailure failure_ = gst::make_failure_cell();
  std::shared_ptr<audio::Audio> audio_;
  std::shared_ptr<input::Slot> slot_;
  gst::Ref<GstElement> source_;
  uint64_t last_frames_ = 0;
  uint64_t generation_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool in_pipeline_ = false;
};

}  // namespace publish
