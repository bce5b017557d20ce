// Wiring publication into the runtime: encoder settings, fan-out, publisher and router.
#include "runtime/publication.hpp"

#include "control/writer.hpp"
#include "media/media_path.hpp"
#include "pool/pool.hpp"
#include "scene_control/scene_control.hpp"

namespace runtime {

// The encoder is tuned first, so a tuning failure returns before any fan-out or publisher exists.
std::expected<std::unique_ptr<Publication>, std::string> Publication::start(
    GstElement* pipeline, GstElement* output_encoder, const scene::Scene& scene,
    scene_control::SceneControl control, std::shared_ptr<pool::SlotMap> slots,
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
  // Without a slot map, setup.slot stays empty. Otherwise each lookup takes the map's mutex and
  // answers nullptr for an unknown source id.
  if (slots) {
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
  // The SceneControl is moved into one shared object, so both callbacks act on the same instance
  // and keep it alive for as long as the publisher holds them.
  auto shared = std::make_shared<scene_control::SceneControl>(std::move(control));
  setup.scene = [shared](std::string_view name, const json::Value& args) {
    return shared->execute(name, args);
  };
  setup.input_events = [shared] { return shared->input_events(); };
  setup.media_path = scene.media_path;
  setup.writer = control::media_output();
  auto publisher = publish::Publisher::create(std::move(setup));
  if (!publisher) return std::unexpected(publisher.error());
  publication->publisher_ = std::move(*publisher);
  return publication;
}

// The callback captures the shared_ptr by value, so it keeps the fan-out alive even if this
// Publication goes away first.
cadence::Distributor Publication::distributor() const {
  return [fanout = fanout_](GstSample* sample) { return fanout->push(sample); };
}

// Only the element that posted the error is passed on; the publisher decides from it whether a
// peer's removal absorbs the error.
std::expected<bool, std::string> Publication::isolate(GstMessage* error) {
  return publisher_->isolate_error(GST_MESSAGE_SRC(error));
}

}  // namespace runtime
