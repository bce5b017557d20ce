// The runtime's side of publication: the main encoder's fan-out, the publisher with its
// control channel on standard input and output, and the scene control behind its router.
#pragma once

#include <gst/gst.h>

#include <expected>
#include <memory>
#include <string>

#include "cadence/draw.hpp"
#include "cadence/probes.hpp"
#include "publish/fanout.hpp"
#include "publish/publisher.hpp"
#include "publish/tier.hpp"
#include "scene/scene.hpp"
#include "scene_control/scene_control.hpp"

namespace runtime {

class Publication {
 public:
  // Tunes the output encoder for publication and creates the publisher (which emits
  // "processReady" on standard output) with the remote tiers the run built. `slots` (assigned
  // inputs only) are the pool's inputs that support sessions may take as their source.
  static std::expected<std::unique_ptr<Publication>, std::string> start(
      GstElement* pipeline, GstElement* output_encoder, const scene::Scene& scene,
      scene_control::SceneControl control, std::shared_ptr<pool::SlotMap> slots,
      std::vector<publish::TierParts> tiers);

  // The local encoded-output callback's target: the main fan-out.
  cadence::Distributor distributor() const;
  bool ready() const { return fanout_->ready(); }
  std::expected<bool, std::string> tick() { return publisher_->tick(); }
  void media_ready() { publisher_->media_ready(); }
  // A pipeline error message that a peer's removal absorbs.
  std::expected<bool, std::string> isolate(GstMessage* error);
  std::expected<void, std::string> close() { return publisher_->close(); }

 private:
  std::shared_ptr<publish::Fanout> fanout_;
  std::unique_ptr<publish::Publisher> publisher_;
};

}  // namespace runtime
