// The runtime driver: prepares assets and media path, builds the composed pipeline, runs
// the main loop, tears everything down in a fixed order and qualifies a probe's output.
#include "runtime/driver.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gl/gl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "assets/file.hpp"
#include "assets/image.hpp"
#include "assets/model.hpp"
#include "assets/text.hpp"
#include "cadence/diagnostics.hpp"
#include "cadence/draw.hpp"
#include "cadence/evidence.hpp"
#include "cadence/probes.hpp"
#include "cadence/submission.hpp"
#include "gst/debug_text.hpp"
#include "gst/dtls.hpp"
#include "gst/element.hpp"
#include "input/graph.hpp"
#include "media/h264_level.hpp"
#include "media/media_path.hpp"
#include "media/prepare.hpp"
#include "pool/pool.hpp"
#include "publish/plugins.hpp"
#include "qualification/compare.hpp"
#include "qualification/sample.hpp"
#include "runtime/bin.hpp"
#include "runtime/png.hpp"
#include "runtime/publication.hpp"
#include "runtime/signalling.hpp"
#include "scene/parse.hpp"
#include "scene/validate.hpp"
#include "scene_control/scene_control.hpp"
#include "snapshot/writer.hpp"
#include "wake/wake.hpp"

namespace runtime {

namespace {

using cadence::Clock;
using Result = std::expected<void, std::string>;

// A launch document is a few kilobytes; a path naming anything but a regular file, or a
// huge one, is refused before it is read. Errors carry the system's error number.
constexpr size_t kMaxLaunchDocumentBytes = size_t{16} << 20;

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto bytes = assets::read_regular_file(path, kMaxLaunchDocumentBytes);
  if (!bytes) return std::unexpected(bytes.error().with_code());
  return std::string(bytes->begin(), bytes->end());
}

// Everything the renderer draws from files: the fixture model, the model assets, the logo
// and the static text, loaded before any GStreamer work starts.
std::expected<render::Prepared, std::string> load_assets(const scene::Scene& scene,
                                                         bool qualification) {
  render::Prepared prepared;
  auto model = assets::model(scene.model_path, scene.model_name == "Navball", scene.model_scale);
  if (!model) return std::unexpected(model.error());
  prepared.model = std::make_shared<const assets::Model>(std::move(*model));
  for (const auto& [name, asset] : scene.model_assets) {
    auto loaded = assets::model(asset.path, name == "Navball", asset.scale);
    if (!loaded) return std::unexpected(loaded.error());
    prepared.models.emplace(name, std::make_shared<const assets::Model>(std::move(*loaded)));
  }
  auto logo_bytes = assets::read_file(scene.logo_path);
  if (!logo_bytes) return std::unexpected(logo_bytes.error());
  auto logo = assets::decode_image(*logo_bytes);
  if (!logo) return std::unexpected(logo.error());
  prepared.logo = std::move(*logo);
  auto text =
      assets::text(scene.font_path, scene.text, static_cast<uint32_t>(scene.text_rect.width),
                   static_cast<uint32_t>(scene.text_rect.height), scene.font_size);
  if (!text) return std::unexpected(text.error());
  prepared.text = std::move(*text);
  if (scene.adapter_id) {
    prepared.expected_adapter = scene.adapter_id;
  } else if (scene.adapter_luid) {
    prepared.expected_adapter = scene.adapter_luid;
  }
  prepared.qualification = qualification;
  prepared.media_path = scene.media_path;
  return prepared;
}

Result initialise_gstreamer() {
  GError* raw = nullptr;
  const bool initialised = gst_init_check(nullptr, nullptr, &raw);
  gst::Error error(raw);
  if (!initialised)
    return std::unexpected(error ? gst::to_string(error->message) : "gst_init failed");
  return {};
}

gst::Ref<GstElement> child(GstElement* bin, const char* name) {
  return gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
}

gst::Ref<GstPad> sink_pad(GstElement* element) {
  return gst::Ref<GstPad>::adopt(element ? gst_element_get_static_pad(element, "sink") : nullptr);
}

// A remote tier, built and recorded; the publisher links it to `composed` when it runs.
struct RemoteTier {
  std::string name;
  publish::Tier tier = publish::Tier::High;
  std::pair<int32_t, int32_t> maximum;
  std::shared_ptr<publish::Fanout> fanout = std::make_shared<publish::Fanout>();
  gst::Ref<GstElement> bin;
  gst::Ref<GstElement> encoder;
  gst::Ref<GstElement> scaler;
  gst::Ref<GstElement> dimensions;
  gst::Ref<GstElement> composed;
};

// Everything one run builds. Members are released in reverse order; `shutdown` has
// already stopped the pipeline by then.
struct Run {
  scene::Scene scene;
  ModeParameters mode;
  render::Prepared prepared;
  media::Prepared media;

  gst::Ref<GstElement> pipeline;
  gst::SharedFailure failure = gst::make_failure_cell();
  std::shared_ptr<input::Slot> main_slot = std::make_shared<input::Slot>();
  std::shared_ptr<input::Slot> pip_slot = std::make_shared<input::Slot>();
  // With assigned inputs: the black frame shown without a main source, and the pool's slots.
  std::shared_ptr<input::Slot> placeholder;
  std::shared_ptr<pool::SlotMap> slots;
  input::Elements main_input;
  input::Elements pip_input;
  MainBin main;
  std::vector<RemoteTier> tiers;
  // The inputs opened by command, with assigned inputs in the publishing modes.
  std::shared_ptr<pool::SharedPool> pool;

  std::shared_ptr<cadence::SceneState> scene_state;
  std::shared_ptr<cadence::SharedOverlay> overlay;
  std::shared_ptr<cadence::RevisionCell> render_revision =
      std::make_shared<cadence::RevisionCell>(0);
  std::shared_ptr<std::atomic<uint64_t>> encoded = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<cadence::ScaleTiming> scale_timing = std::make_shared<cadence::ScaleTiming>();
  std::shared_ptr<cadence::EncodeTiming> encode_timing = std::make_shared<cadence::EncodeTiming>();
  std::shared_ptr<qualification::EncodedSample> retained;
  std::shared_ptr<render::RendererSlot> renderer = std::make_shared<render::RendererSlot>();
  std::shared_ptr<cadence::ContextCell> context = std::make_shared<cadence::ContextCell>();
  std::shared_ptr<snapshot::SharedWriter> snapshot;  // with a `snapshot_directory` only

  std::vector<gst::Ref<GstElement>> scalers;  // the main bin's and every tier's
  gst::Ref<GstBus> bus;
  // Declared after the pipeline so that it goes first.
  std::unique_ptr<Publication> publication;
  // The Vessor clients of "vessor" inputs: they end their sessions when dropped.
  std::optional<Signalling> signalling;
  // Makes the process's DTLS certificate while the pipeline is built ("vessor" and
  // assigned inputs).
  std::jthread dtls_certificate;

  bool loop_entered = false;

  ~Run() {
    // Error paths that never reached the shutdown still leave a stopped pipeline.
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
};

// "files" inputs: the two fixtures decode into the main and PiP slots; "vessor" inputs: two
// WebRTC camera streams do, once their signalling clients have negotiated them. Assigned
// inputs start with the black placeholder as the main source until a composition names one.
Result attach_inputs(Run& run) {
  if (run.scene.assigned()) {
    auto placeholder =
        input::placeholder(GST_BIN(run.pipeline.get()), run.scene.width, run.scene.height);
    if (!placeholder) return std::unexpected(placeholder.error());
    run.placeholder = std::move(*placeholder);
    return {};
  }
  std::optional<std::filesystem::path> main_path;
  std::optional<std::filesystem::path> pip_path;
  if (const auto* files = std::get_if<scene::FileInputs>(&run.scene.inputs)) {
    main_path = files->main_path;
    pip_path = files->pip_path;
  }
  auto* bin = GST_BIN(run.pipeline.get());
  auto main =
      input::attach(bin, 0, run.main_slot, run.failure, main_path, run.media.decoder_path, false);
  if (!main) return std::unexpected(main.error());
  run.main_input = std::move(*main);
  auto pip =
      input::attach(bin, 1, run.pip_slot, run.failure, pip_path, run.media.decoder_path, false);
  if (!pip) return std::unexpected(pip.error());
  run.pip_input = std::move(*pip);
  return {};
}

// The composed stream's bin, added to the pipeline with the memory its media path demands.
Result add_main_bin(Run& run) {
  auto main = build_main_bin(run.scene);
  if (!main) return std::unexpected(main.error());
  if (!gst_bin_add(GST_BIN(run.pipeline.get()), main->bin.get())) {
    return std::unexpected("Failed to add element");
  }
  run.main = std::move(*main);
  return media::install_memory_requirements(run.scene.media_path, GST_BIN(run.main.bin.get()),
                                            "output_encoder", run.failure, false);
}

// One configured remote tier: built, tuned and recorded; linking it is publication's.
Result build_tier(Run& run, const char* name, publish::Tier which,
                  const scene::VideoProfile& profile) {
  const uint64_t bits = std::min<uint64_t>(uint64_t{profile.bitrate_kbps} * 1000, 4294967295u);
  const std::string level =
      media::remote_h264_level(static_cast<uint32_t>(profile.width),
                               static_cast<uint32_t>(profile.height), static_cast<uint32_t>(bits));
  auto bin = gst::parse_bin(
      tier_bin_description(run.scene, profile.width, profile.height, profile.bitrate_kbps, level),
      true);
  if (!bin) return std::unexpected(bin.error());
  gst_object_set_name(GST_OBJECT(bin->get()), fmt::format("remote_{}", name).c_str());
  RemoteTier tier;
  tier.name = name;
  tier.tier = which;
  tier.maximum = {profile.width, profile.height};
  tier.bin = std::move(*bin);
  if (auto ok = media::install_memory_requirements(run.scene.media_path, GST_BIN(tier.bin.get()),
                                                   "encoder", run.failure, true);
      !ok) {
    return ok;
  }
  tier.encoder = child(tier.bin.get(), "encoder");
  if (!tier.encoder) return std::unexpected("remote encoder missing");
  if (auto ok = media::tune_remote_encoder(run.scene.media_path, tier.encoder.get()); !ok)
    return ok;
  if (!sink_pad(tier.encoder.get())) return std::unexpected("remote encoder input absent");
  auto sink = child(tier.bin.get(), "encoded");
  if (!sink || !GST_IS_APP_SINK(sink.get())) return std::unexpected("remote encoded sink missing");
  // The tier's frames go to its fan-out, which publication's peers subscribe to.
  cadence::install_remote_output(
      GST_APP_SINK(sink.get()),
      [fanout = tier.fanout](GstSample* sample) { return fanout->push(sample); }, run.failure);
  tier.composed = run.main.composed;
  if (!tier.composed) return std::unexpected("composed tee missing");
  tier.dimensions = child(tier.bin.get(), "remote_dimensions");
  if (!tier.dimensions) return std::unexpected("remote dimension execution facility missing");
  tier.scaler = child(tier.bin.get(), "scale");
  run.tiers.push_back(std::move(tier));
  return {};
}

Result build_tiers(Run& run) {
  const std::tuple<const char*, publish::Tier, const std::optional<scene::VideoProfile>*> tiers[] =
      {{"high", publish::Tier::High, &run.scene.remote_output},
       {"mid", publish::Tier::Mid, &run.scene.remote_mid_output},
       {"low", publish::Tier::Low, &run.scene.remote_low_output}};
  for (const auto& [name, which, profile] : tiers) {
    if (!*profile) continue;
    if (auto ok = build_tier(run, name, which, **profile); !ok) return ok;
  }
  return {};
}

// A launch document that names a snapshot directory gets a writer in every mode, so that a
// directory that cannot take snapshots fails at start-up rather than at the first capture.
Result create_snapshot_writer(Run& run) {
  if (!run.scene.snapshot_directory) return {};
  auto writer =
      snapshot::Writer::create(*run.scene.snapshot_directory, run.scene.runtime_generation);
  if (!writer) return std::unexpected(writer.error());
  run.snapshot = std::make_shared<snapshot::SharedWriter>(std::move(*writer));
  return {};
}

// The shared records, the probes and callbacks that fill them, and the draw callback.
Result wire_callbacks(Run& run) {
  auto overlay = overlay::Overlay::create(run.scene);
  if (!overlay) return std::unexpected(overlay.error());
  run.overlay = std::make_shared<cadence::SharedOverlay>(std::move(*overlay));
  run.scene_state = std::make_shared<cadence::SceneState>(run.scene);
  if (run.scene.assigned()) {
    run.scene_state->current_assignment =
        composition::Assignment::empty(run.scene.runtime_generation);
    run.scene_state->previous_assignment = run.scene_state->current_assignment;
  }

  run.scalers.push_back(run.main.scale);
  for (const auto& tier : run.tiers) {
    if (tier.scaler) run.scalers.push_back(tier.scaler);
  }
  if (run.mode.publication) {
    scene_control::Parts parts;
    parts.scalers->elements = run.scalers;
    parts.output_encoder = run.main.output_encoder;
    parts.encode_timing = run.encode_timing;
    parts.overlay = run.overlay;
    parts.main_slot = run.main_slot;
    parts.pip_slot = run.pip_slot;
    parts.pool = run.pool;
    parts.snapshot_writer = run.snapshot;
    parts.slots = run.slots;
    parts.scene_state = run.scene_state;
    parts.scene_input = run.main.scene_input;
    parts.scene_output = run.main.scene_output;
    parts.duration_limit_seconds = run.mode.duration_limit_seconds;
    std::vector<publish::TierParts> tiers;
    for (const auto& tier : run.tiers) {
      tiers.push_back({tier.tier, tier.maximum, run.pipeline, tier.composed, tier.bin, tier.encoder,
                       tier.dimensions, tier.fanout});
    }
    auto started = Publication::start(run.pipeline.get(), run.main.output_encoder.get(), run.scene,
                                      scene_control::SceneControl(std::move(parts)), run.slots,
                                      std::move(tiers));
    if (!started) return std::unexpected(started.error());
    run.publication = std::move(*started);
  }

  if (!run.mode.publication) run.retained = std::make_shared<qualification::EncodedSample>();
  cadence::install_local_output(GST_APP_SINK(run.main.encoded.get()),
                                {run.publication ? run.publication->distributor() : nullptr,
                                 run.retained, run.encode_timing, run.encoded, run.failure});

  auto scale_pad = sink_pad(run.main.scale.get());
  auto encoder_pad = sink_pad(run.main.output_encoder.get());
  auto scene_pad = sink_pad(run.main.scene.get());
  if (!scale_pad || !encoder_pad) return std::unexpected("composed stream probe pads missing");
  if (!scene_pad) return std::unexpected("native renderer sink absent");
  cadence::install_scale_probe(scale_pad.get(), run.scale_timing);
  cadence::install_encoder_probe(encoder_pad.get(), run.scale_timing, run.encode_timing,
                                 run.failure);
  cadence::install_scene_probe(scene_pad.get(), run.render_revision, run.scene.assigned(),
                               run.failure);

  cadence::DrawShared draw;
  draw.prepared = std::make_shared<const render::Prepared>(run.prepared);
  draw.renderer = run.renderer;
  draw.context = run.context;
  draw.scene_state = run.scene_state;
  draw.overlay = run.overlay;
  draw.main_slot = run.main_slot;
  draw.pip_slot = run.pip_slot;
  draw.slots = run.slots;
  draw.render_revision = run.render_revision;
  draw.failure = run.failure;
  draw.snapshot = run.snapshot;
  draw.assigned = run.scene.assigned();
  cadence::connect_draw(run.main.scene.get(), std::move(draw));
  return {};
}

// GStreamer, the media path, the pipeline with its inputs, bins and callbacks.
Result build(Run& run) {
  if (auto ok = initialise_gstreamer(); !ok) return ok;
  // Cameras opened by command (assigned inputs) meet the certificate on their first
  // negotiation just as "vessor" inputs do.
  if (std::holds_alternative<scene::VessorInputs>(run.scene.inputs) || run.scene.assigned())
    run.dtls_certificate = std::jthread(gst::prepare_dtls_certificate);
  if (run.mode.publication) {
    if (auto ok = publish::prepare(); !ok) return ok;
  }
  auto media = media::prepare(run.scene);
  if (!media) return std::unexpected(media.error());
  run.media = std::move(*media);
  run.pipeline = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
  if (!run.pipeline) return std::unexpected("pipeline creation failed");
  if (auto ok = media::configure_gl_display(run.pipeline.get(), run.scene.media_path); !ok)
    return ok;
  if (auto ok = attach_inputs(run); !ok) return ok;
  if (auto ok = add_main_bin(run); !ok) return ok;
  if (auto ok = build_tiers(run); !ok) return ok;
  if (run.scene.assigned()) {
    run.pool = std::make_shared<pool::SharedPool>(run.pipeline, run.media.decoder_path);
    run.slots = run.pool->pool.slots();
  }
  if (auto ok = create_snapshot_writer(run); !ok) return ok;
  return wire_callbacks(run);
}

// ---- main loop ----

std::string bus_source_path(GstMessage* message) {
  if (GST_MESSAGE_SRC(message) == nullptr) return {};
  gst::CString path(gst_object_get_path_string(GST_MESSAGE_SRC(message)));
  return gst::to_string(path.get());
}

// Drains the bus without waiting; a pipeline error that nobody absorbs ends the run.
Result drain_bus(GstBus* bus, pool::SharedPool* inputs, Publication* publication) {
  while (true) {
    auto message = gst::MiniRef<GstMessage>::adopt(gst_bus_pop(bus));
    if (!message) return {};
    const GstMessageType type = GST_MESSAGE_TYPE(message.get());
    if (type != GST_MESSAGE_WARNING && type != GST_MESSAGE_ERROR) continue;
    GError* raw = nullptr;
    gchar* raw_debug = nullptr;
    if (type == GST_MESSAGE_WARNING) {
      gst_message_parse_warning(message.get(), &raw, &raw_debug);
    } else {
      gst_message_parse_error(message.get(), &raw, &raw_debug);
    }
    gst::Error error(raw);
    gst::CString debug(raw_debug);
    const std::string text = fmt::format("{}: {} ({})", bus_source_path(message.get()),
                                         error ? gst::to_string(error->message) : std::string(),
                                         gst::debug_optional_text(debug.get()));
    if (type == GST_MESSAGE_WARNING) {
      fmt::print(stderr, "native pipeline warning from {}\n", text);
      continue;
    }
    fmt::print(stderr, "native pipeline error from {}\n", text);
    if (inputs != nullptr) {
      std::lock_guard lock(inputs->mutex);
      if (inputs->pool.isolate_error(GST_MESSAGE_SRC(message.get()))) continue;
    }
    if (publication != nullptr) {
      auto isolated = publication->isolate(message.get());
      if (!isolated) return std::unexpected(isolated.error());
      if (*isolated) continue;
    }
    return std::unexpected(fmt::format("pipeline error from {}", text));
  }
}

// The longest the loop sleeps with nothing posted: the checks that read clocks (peer
// health, tier passes, timeouts, input supervision, render evidence) run at least this
// often. Their own limits are a second or more, and what streaming threads report that
// needs acting on at once (a failed or overflowing peer, a frame, an event) posts a wake-up.
// (At 50 ms the idle engine used less CPU still, but command round trips had a longer tail:
// a thread that sleeps longer wakes up slower on these machines.)
constexpr auto kHousekeepingPeriod = std::chrono::milliseconds(10);
// The least a timed wait sleeps once a deadline has passed without work being possible
// (a frame due while `main_frames` is still full): the polling of old, never a spin.
constexpr auto kMinimumWait = std::chrono::milliseconds(1);

// Each buffer that leaves `main_frames` frees its queue for the next submission.
GstPadProbeReturn frame_left(GstPad*, GstPadProbeInfo*, gpointer) {
  wake::post();
  return GST_PAD_PROBE_OK;
}

void wake_on_drained_frames(GstElement* appsrc) {
  auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(appsrc, "src"));
  if (pad) gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, frame_left, nullptr, nullptr);
}

// Sleeps until something posts work, a bus message arrives or the next deadline.
void wait_for_work(GstBus* bus, Clock::time_point due) {
  const auto now = Clock::now();
  auto deadline = std::min(due, now + kHousekeepingPeriod);
  if (deadline <= now) deadline = now + kMinimumWait;
  GPollFD bus_fd{};
  gst_bus_get_pollfd(bus, &bus_fd);
  wake::wait(deadline, bus_fd.fd);
}

struct LoopRecord {
  cadence::PollingStats polling;
  cadence::SubmissionStats submission;
  cadence::Baselines baselines;
  double steady_seconds = 0;
  uint64_t queue_peak = 0;
};

uint64_t slot_frames(const input::Slot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.frames;
}

// The inputs whose frames the run's report counts: the two attached inputs, or with assigned
// inputs the sources the composition shows (looked up in the pool's slots by id).
struct CountedSources {
  std::shared_ptr<input::Slot> main;
  std::vector<std::shared_ptr<input::Slot>> pips;

  uint64_t pip_frames() const {
    uint64_t total = 0;
    for (const auto& pip : pips) total += slot_frames(*pip);
    return total;
  }
};

CountedSources counted_sources(const Run& run) {
  if (!run.slots) return {run.main_slot, {run.pip_slot}};
  // run.main_slot never receives a frame with assigned inputs: it stands for "no main source".
  CountedSources sources{run.main_slot, {}};
  std::optional<composition::Assignment> assignment;
  {
    std::lock_guard lock(run.scene_state->mutex);
    assignment = run.scene_state->current_assignment;
  }
  if (!assignment) return sources;
  std::lock_guard lock(run.slots->mutex);
  const auto& slots = run.slots->slots;
  if (assignment->main_source_id) {
    if (auto found = slots.find(*assignment->main_source_id); found != slots.end())
      sources.main = found->second;
  }
  for (const auto& pip : assignment->pip) {
    if (auto found = slots.find(pip.source_id); found != slots.end())
      sources.pips.push_back(found->second);
  }
  return sources;
}

Result main_loop(Run& run, LoopRecord& record) {
  if (gst_element_set_state(run.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return std::unexpected("Element failed to change its state");
  }
  if (const auto* vessor = std::get_if<scene::VessorInputs>(&run.scene.inputs)) {
    if (run.dtls_certificate.joinable()) run.dtls_certificate.join();
    auto connected =
        Signalling::connect(*vessor, run.main_input.webrtc.get(), run.pip_input.webrtc.get());
    if (!connected) return std::unexpected(connected.error());
    run.signalling = std::move(*connected);
  }
  const auto start = Clock::now();
  cadence::Submission submission(
      {run.pipeline, run.main.main_frames, run.scalers, run.scene_state, run.main_slot,
       run.pip_slot, run.scene.fps, run.slots, run.placeholder},
      start);
  cadence::Evidence evidence(start, run.scene.duration_seconds);
  wake_on_drained_frames(run.main.main_frames.get());
  auto previous = start;
  Result outcome;
  while (true) {
    const auto now = Clock::now();
    const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous);
    previous = now;
    record.polling.iterations += 1;
    record.polling.total += gap;
    record.polling.max = std::max(record.polling.max, gap);
    if (run.publication) {
      auto stop = run.publication->tick();
      if (!stop) {
        outcome = std::unexpected(stop.error());
        break;
      }
      if (*stop) break;
    }
    if (run.signalling) {
      if (outcome = run.signalling->tick(); !outcome) break;
    }
    guint64 level = 0;
    g_object_get(run.main.main_frames.get(), "current-level-buffers", &level, nullptr);
    record.queue_peak = std::max<uint64_t>(record.queue_peak, level);
    if (auto failed = run.failure->read()) {
      outcome = std::unexpected(*failed);
      break;
    }
    if (outcome = drain_bus(run.bus.get(), run.pool.get(), run.publication.get()); !outcome) break;
    if (outcome = submission.step(Clock::now()); !outcome) break;

    const auto checked = Clock::now();
    auto step =
        evidence.check(checked, run.encoded->load(), !run.publication || run.publication->ready());
    if (!step) {
      outcome = std::unexpected(step.error());
      break;
    }
    if (*step == cadence::Evidence::Step::BecameReady) {
      const CountedSources sources = counted_sources(run);
      record.baselines = {slot_frames(*sources.main), sources.pip_frames(), run.encoded->load(),
                          submission.stats().coalesced};
      fmt::print(stderr,
                 "Native render/encode evidence ready after {:.3f} seconds (assigned-source "
                 "mode: {}; source freshness is reported separately)\n",
                 evidence.ready_after_seconds(), run.scene.assigned());
      if (run.publication) run.publication->media_ready();
    }
    if (*step == cadence::Evidence::Step::Finished) break;
    wait_for_work(run.bus.get(), submission.deadline());
  }
  record.submission = submission.stats();
  record.steady_seconds = evidence.steady_seconds(Clock::now());
  submission.reset();
  return outcome;
}

void print_diagnostics(const Run& run, const LoopRecord& record) {
  cadence::RunReport report;
  const CountedSources sources = counted_sources(run);
  report.main_slot = sources.main.get();
  for (const auto& pip : sources.pips) report.pip_slots.push_back(pip.get());
  report.encoded = run.encoded->load();
  report.submission = record.submission;
  report.polling = record.polling;
  report.fps = run.scene.fps;
  report.cadence = run.main.cadence.get();
  report.scene = run.main.scene.get();
  report.output_encoder = run.main.output_encoder.get();
  report.encoded_sink = run.main.encoded.get();
  {
    std::lock_guard lock(run.scale_timing->mutex);
    report.scale_count = run.scale_timing->count;
    report.scale_total = run.scale_timing->total;
  }
  {
    std::lock_guard lock(run.encode_timing->mutex);
    report.encode_count = run.encode_timing->count;
    report.encode_total =
        std::chrono::duration_cast<std::chrono::nanoseconds>(run.encode_timing->total);
  }
  report.baselines = record.baselines;
  report.steady_seconds = record.steady_seconds;
  report.queue_peak = record.queue_peak;
  cadence::print_run_diagnostics(report);
}

// ---- shutdown and outcome ----

struct ReleaseTask {
  std::shared_ptr<render::RendererSlot> renderer;
  std::optional<std::vector<uint8_t>> readback;
};

void release_on_gl_thread(GstGLContext*, gpointer data) {
  auto& task = *static_cast<ReleaseTask*>(data);
  task.readback = render::release_renderer(*task.renderer);
}

// Stops the pipeline, releases the held samples and the renderer; returns the state
// change's result and the qualification readback.
std::pair<Result, std::optional<std::vector<uint8_t>>> shutdown(Run& run) {
  Result stopped;
  if (gst_element_set_state(run.pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
    stopped = std::unexpected("Element failed to change its state");
  }
  for (const auto& slot : {run.main_slot, run.pip_slot}) {
    gst::MiniRef<GstSample> held;
    std::lock_guard lock(slot->mutex);
    held = std::move(slot->sample);
  }
  gst::Ref<GstGLContext> context = run.context->take();
  ReleaseTask task{run.renderer, std::nullopt};
  if (context) gst_gl_context_thread_add(context.get(), release_on_gl_thread, &task);
  return {stopped, std::move(task.readback)};
}

Result qualify(const Run& run, std::optional<std::vector<uint8_t>> readback) {
  if (!readback) return std::unexpected("probe ended without a qualification frame");
  const auto width = static_cast<uint32_t>(run.scene.width);
  const auto height = static_cast<uint32_t>(run.scene.height);
  auto decoded = run.retained->decode(run.scene.width, run.scene.height);
  if (!decoded) return std::unexpected(decoded.error());
  Result compared;
  if (readback->size() < size_t{width} * height * 4) {
    compared = std::unexpected("invalid qualification frame length");
  } else {
    compared = qualification::compare(*readback, *decoded);
  }
  auto reference = run.scene.sample_path;
  reference.replace_extension("reference.png");
  if (auto written = write_new_png(reference, *readback, width, height); !written) return written;
  if (auto written = write_new_png(run.scene.sample_path, *decoded, width, height); !written) {
    return written;
  }
  return compared;
}

Result unbuilt(const scene::Scene& scene, const ModeParameters& mode) {
  if (scene.assigned() && !mode.publication) {
    return std::unexpected(
        "assigned inputs are opened by the parent over the control channel, which only the "
        "publishing modes (--publish-probe, --engine) have; the launch document is valid");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> run(const std::filesystem::path& scene_path,
                                     const ModeParameters& mode) {
  auto text = read_file(scene_path);
  if (!text) return std::unexpected(text.error());
  auto scene = scene::parse(*text);
  if (!scene) return std::unexpected(scene.error());
  if (auto valid = scene::validate(*scene, mode.duration_limit_seconds); !valid) return valid;
  if (auto ok = unbuilt(*scene, mode); !ok) return ok;

  Run run;
  run.scene = std::move(*scene);
  run.mode = mode;
  auto prepared = load_assets(run.scene, !mode.publication);
  if (!prepared) return std::unexpected(prepared.error());
  run.prepared = std::move(*prepared);
  if (auto built = build(run); !built) return built;
  run.bus = gst::Ref<GstBus>::adopt(gst_element_get_bus(run.pipeline.get()));
  if (!run.bus) return std::unexpected("missing pipeline bus");

  LoopRecord record;
  const Result looped = main_loop(run, record);
  if (looped) print_diagnostics(run, record);
  Result inputs_closed;
  if (run.pool) {
    std::lock_guard lock(run.pool->mutex);
    inputs_closed = run.pool->pool.close_all();
  }
  run.signalling.reset();
  const Result closed = run.publication ? run.publication->close() : Result();
  auto [stopped, readback] = shutdown(run);
  if (!looped) return looped;
  if (!inputs_closed) return inputs_closed;
  if (!closed) return closed;
  if (!stopped) return stopped;
  if (mode.publication) {
    fmt::print(stderr,
               "Publication probe stopped cleanly; receiver decode and external recording "
               "evidence are required to qualify output.\n");
    return {};
  }

  if (auto qualified = qualify(run, std::move(readback)); !qualified) return qualified;
  fmt::print(stderr,
             "Native probe completed; sample: {}. Publication probe={}; recording, if requested, "
             "belongs to the external relay.\n",
             run.scene.sample_path.string(), mode.publication);
  return {};
}

}  // namespace runtime
