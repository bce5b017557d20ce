// Wiring publication into the runtime: encoder settings, fan-out, publisher and router.
#include "runtime/publication.hpp"

#include <fmt/format.h>

#include "control/writer.hpp"
#include "media/media_path.hpp"

namespace runtime {

namespace {

// "snapshot.*" on the writer. A capture asks for the first frame drawn with the revision
// current now, read under the scene state's lock and released before the writer's is taken.
publish::Result<publish::Json> snapshot_command(const SceneShared& shared, std::string_view name,
                                                const json::Value& args) {
  const bool known =
      name == "snapshot.capture" || name == "snapshot.status" || name == "snapshot.release";
  if (!known) return std::unexpected("unknown scene probe command");
  if (!shared.snapshot) {
    return std::unexpected(name == "snapshot.capture"
                               ? "native snapshot directory/provider is not composed"
                               : "native snapshot provider is not composed");
  }
  uint64_t revision = 0;
  if (name == "snapshot.capture") {
    std::lock_guard lock(shared.scene_state->mutex);
    revision = shared.scene_state->revision;
  }
  std::lock_guard lock(shared.snapshot->mutex);
  auto& writer = shared.snapshot->writer;
  if (name == "snapshot.capture") return writer.request(args, revision);
  if (name == "snapshot.status") return writer.status(args);
  return writer.release(args);
}

// The scene control's commands. Overlay commands run on the operator overlay and snapshot
// commands on the writer; scene, composition, output and input commands have no runtime
// here yet.
publish::SceneExecute scene_commands(SceneShared shared) {
  return [shared = std::move(shared)](std::string_view name,
                                      const json::Value& args) -> publish::Result<publish::Json> {
    if (name.starts_with("overlay.")) {
      std::lock_guard lock(shared.overlay->mutex);
      return shared.overlay->overlay.execute(name, args);
    }
    if (name.starts_with("snapshot.")) return snapshot_command(shared, name, args);
    return std::unexpected(fmt::format("{} is not yet available in this build", name));
  };
}

}  // namespace

std::expected<void, std::string> check_publication_scene(const scene::Scene& scene) {
  if (scene.remote_output || scene.remote_mid_output || scene.remote_low_output) {
    return std::unexpected("remote tiers are not available in this build");
  }
  return {};
}

std::expected<std::unique_ptr<Publication>, std::string> Publication::start(
    GstElement* pipeline, GstElement* output_encoder, const scene::Scene& scene,
    SceneShared shared) {
  if (auto tuned = media::configure_published_encoder(scene.media_path, output_encoder); !tuned) {
    return std::unexpected(tuned.error());
  }
  auto publication = std::make_unique<Publication>();
  publication->fanout_ = std::make_shared<publish::Fanout>();
  publish::Setup setup;
  setup.pipeline = gst::Ref<GstElement>::borrow(pipeline);
  setup.main_encoder = gst::Ref<GstElement>::borrow(output_encoder);
  setup.main_fanout = publication->fanout_;
  setup.scene = scene_commands(std::move(shared));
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
