// Wiring publication into the runtime: encoder settings, fan-out, publisher and router.
#include "runtime/publication.hpp"

#include <fmt/format.h>

#include "control/writer.hpp"
#include "media/media_path.hpp"

namespace runtime {

namespace {

// The scene control's commands. Overlay commands run on the operator overlay; scene,
// composition, output, snapshot and input commands have no runtime here yet.
publish::SceneExecute scene_commands(std::shared_ptr<cadence::SharedOverlay> overlay,
                                     std::shared_ptr<pool::SharedPool> inputs) {
  return [overlay = std::move(overlay), inputs = std::move(inputs)](
             std::string_view name, const json::Value& args) -> publish::Result<publish::Json> {
    if (name.starts_with("overlay.")) {
      std::lock_guard lock(overlay->mutex);
      return overlay->overlay.execute(name, args);
    }
    if (name.starts_with("input.") && inputs) {
      std::lock_guard lock(inputs->mutex);
      return inputs->pool.command(name, args);
    }
    return std::unexpected(fmt::format("{} is not yet available in this build", name));
  };
}

}  // namespace

std::expected<std::unique_ptr<Publication>, std::string> Publication::start(
    GstElement* pipeline, GstElement* output_encoder, const scene::Scene& scene,
    std::shared_ptr<cadence::SharedOverlay> overlay, std::shared_ptr<pool::SharedPool> inputs,
    std::vector<publish::TierParts> tiers) {
  if (auto tuned = media::configure_published_encoder(scene.media_path, output_encoder); !tuned) {
    return std::unexpected(tuned.error());
  }
  auto publication = std::make_unique<Publication>();
  publication->fanout_ = std::make_shared<publish::Fanout>();
  publish::Setup setup;
  setup.pipeline = gst::Ref<GstElement>::borrow(pipeline);
  setup.main_encoder = gst::Ref<GstElement>::borrow(output_encoder);
  setup.main_fanout = publication->fanout_;
  if (inputs) {
    setup.input_events = [inputs] {
      std::lock_guard lock(inputs->mutex);
      return inputs->pool.tick();
    };
    pool::SharedSlots slots;
    {
      std::lock_guard lock(inputs->mutex);
      slots = inputs->pool.slots();
    }
    setup.slot = [slots](const std::string& source_id) -> std::shared_ptr<input::Slot> {
      std::lock_guard lock(slots->mutex);
      auto found = slots->slots.find(source_id);
      return found == slots->slots.end() ? nullptr : found->second;
    };
  }
  for (auto& parts : tiers) {
    const publish::Tier tier = parts.tier;
    setup.tiers.emplace(tier, std::make_shared<publish::RemoteTier>(std::move(parts)));
  }
  setup.scene = scene_commands(std::move(overlay), std::move(inputs));
  setup.media_path = scene.media_path;
  setup.writer = control::media_output();
  auto publisher = publish::Publisher::create(std::move(setup));
  if (!publisher) return std::unexpected(publisher.error());
  publication->publisher_ = std::move(*publisher);
  return publication;
}

cadence::Distributor Publication::distributor() const {
  return [fanout = fanout_](GstSample* sample) { return fanout->push(sample); };
}

std::expected<bool, std::string> Publication::isolate(GstMessage* error) {
  return publisher_->isolate_error(GST_MESSAGE_SRC(error));
}

}  // namespace runtime
