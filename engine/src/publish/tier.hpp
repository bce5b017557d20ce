// One remote tier: an independently scaled and encoded version of the composed picture whose
// bin is linked to the `composed` tee only while some peer watches it, and the pad blocking
// that lets it join and leave the running pipeline.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gst/ref.hpp"
#include "publish/codec.hpp"
#include "publish/commands.hpp"
#include "publish/fanout.hpp"
#include "scene/scene.hpp"

namespace publish {

// Installs an idle probe that keeps `pad` blocked and waits up to 500 ms for it to take
// hold. The caller removes the returned probe when done.
std::expected<gulong, std::string> block_media_pad(GstPad* pad);

// An encoder's "bitrate" in bit/s (the property times the media path's unit), saturated to
// 32 bits; 0 without such a property.
uint32_t encoder_rate(GstElement* encoder, scene::MediaPath path);

// What the runtime builds for one configured tier.
struct TierParts {
  Tier tier = Tier::High;
  std::pair<int32_t, int32_t> maximum;  // the tier profile's width and height
  gst::Ref<GstElement> pipeline;
  gst::Ref<GstElement> tee;           // "composed"
  gst::Ref<GstElement> bin;           // ghost "sink" pad; not in the pipeline
  gst::Ref<GstElement> encoder;       // "encoder"
  gst::Ref<GstElement> caps_element;  // "remote_dimensions"
  std::shared_ptr<Fanout> fanout;
};

struct TierProfile {
  bool valid = false;
  AvcProfile profile;
};

class RemoteTier {
 public:
  explicit RemoteTier(TierParts parts) : parts_(std::move(parts)) {}
  ~RemoteTier();
  RemoteTier(const RemoteTier&) = delete;
  RemoteTier& operator=(const RemoteTier&) = delete;

  // Adds the bin to the pipeline and links it to the tee while the tee pad is blocked.
  std::expected<void, std::string> start();
  // Unlinks and removes the bin; the tee pad stays requested for the next start.
  std::expected<void, std::string> stop();
  // The profile of the current stream, or the last one seen before a stop.
  std::expected<TierProfile, std::string> codec_profile() const;

  bool running() const { return running_; }
  Tier tier() const { return parts_.tier; }
  std::pair<int32_t, int32_t> maximum() const { return parts_.maximum; }
  GstElement* encoder() const { return parts_.encoder.get(); }
  GstElement* caps_element() const { return parts_.caps_element.get(); }
  const std::shared_ptr<Fanout>& fanout() const { return parts_.fanout; }

 private:
  GstBin* container() const;

  TierParts parts_;
  gst::Ref<GstPad> tee_pad_;
  std::optional<AvcProfile> last_profile_;
  bool running_ = false;
};

}  // namespace publish
