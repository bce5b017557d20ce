// The publication manager of the modes with publication: owns the control channel, routes
// every command of the parent, admits and removes viewers, runs one pass of publication
// work per main-loop iteration and reports per-peer state. Everything here runs on the
// main loop; GStreamer callbacks only post Events.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/control.hpp"
#include "gst/ref.hpp"
#include "json/value.hpp"
#include "publish/admission.hpp"
#include "publish/commands.hpp"
#include "publish/events.hpp"
#include "publish/fanout.hpp"
#include "publish/peer.hpp"
#include "publish/support.hpp"
#include "publish/tier.hpp"
#include "publish/tier_policy.hpp"
#include "scene/scene.hpp"

namespace publish {

using Clock = std::function<TimePoint()>;
using Json = nlohmann::json;
template <typename T>
using Result = std::expected<T, std::string>;

// The scene control's share of the router: scene, overlay, composition, input, output and
// snapshot commands.
using SceneExecute = std::function<Result<Json>(std::string_view name, const json::Value& args)>;

inline constexpr size_t kEventsPerTick = 128;
// Events are applied only while the outgoing queue (64 lines) has at least this much room
// left: a burst then waits for the writer thread instead of overflowing the queue.
inline constexpr size_t kOutgoingReserve = 24;
inline constexpr std::chrono::seconds kPendingWait{5};
inline constexpr std::chrono::seconds kStatsInterval{2};
inline constexpr std::chrono::seconds kSupportLevelDeadline{5};

struct Setup {
  gst::Ref<GstElement> pipeline;
  gst::Ref<GstElement> main_encoder;  // "output_encoder"
  std::shared_ptr<Fanout> main_fanout;
  std::map<Tier, std::shared_ptr<RemoteTier>> tiers;  // the configured remote tiers
  SceneExecute scene;
  // The input pool's events, written after each tick's commands; empty without inputs.
  std::function<std::vector<Json>()> input_events;
  // The scene control's slot of an acquired input, or null; support sessions take their
  // source there. Empty without inputs.
  std::function<std::shared_ptr<input::Slot>(const std::string& source_id)> slot;
  scene::MediaPath media_path = scene::MediaPath::SoftwareGl;
  std::unique_ptr<control::Writer> writer;
  control::Input input = control::Input::standard_input();
  control::Log log = control::log_to_stderr;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
};

class Publisher {
 public:
  // Checks the retransmission sender's extension, starts the control channel and emits
  // "processReady".
  static Result<std::unique_ptr<Publisher>> create(Setup setup);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The router.
  Result<Json> command(std::string_view name, const json::Value& args);
  // One pass of publication work; true asks the runtime to stop.
  Result<bool> tick();
  // The main stream became ready for the first time.
  void media_ready();
  // A pipeline error from `source`: true when it belonged to a peer (now removed).
  Result<bool> isolate_error(GstObject* source);
  // Stops publication: every peer removed, pending creates dropped.
  Result<void> close();
  // Moves a tiered peer to `tier` (started now, switched at its next keyframe).
  Result<void> request_tier(const std::string& client_id, Tier tier);
  // The per-tick tier pass: pending creates, downgrades, upgrade trials, switches, and
  // stopping the tiers nobody uses.
  Result<void> update_tiers();
  // Removes a live peer (or drops its pending create) and tells the parent why; `error`,
  // when given, is the underlying text, sent beside the reason.
  Result<void> remove(const std::string& client_id, std::string_view reason,
                      const std::optional<std::string>& error = std::nullopt);

  bool stopping() const { return stopping_; }
  size_t peer_count() const { return peers_.size(); }
  size_t support_count() const { return supports_.size(); }

 private:
  Publisher(Setup setup, control::Control control);

  Result<Json> create_peer(const json::Value& args);
  Result<Json> prepare_support(const json::Value& args);
  Result<Json> release_support(const json::Value& args);
  // Removes the peers of support session `key` with `reason` (and `error` beside it).
  Result<void> remove_support_peers(const std::string& key, std::string_view reason,
                                    const std::optional<std::string>& error = std::nullopt);
  // Ticks every support session and closes those whose source ended or that failed.
  Result<void> tick_supports();
  // A support session failed: it closes, its peers and pending creates are told why with
  // the session's own text, and publication goes on.
  Result<void> fail_support(const std::string& key, const std::string& error);
  Result<Json> peer_command(std::string_view name, const json::Value& args);
  Result<Json> finish_create(const Create& create);
  Result<void> build_peer(Peer& peer, const Create& create, GstCaps* caps);
  Result<void> add_support_audio(Peer& peer, const std::string& key);
  Result<Lane> lane(Peer& peer, const std::string& label, bool ordered);

  Result<Json> local_description(Peer& peer);
  Result<Json> answer(Peer& peer, const json::Value& args);
  Result<Json> send(Peer& peer, const json::Value& args);
  Result<void> incoming_ice(Peer& peer, Ice ice);

  Result<void> handle(Event event);
  Result<void> on_offer(Peer& peer, Event& event);
  Result<void> on_state_changed(Peer& peer);

  Result<void> health_checks();
  std::shared_ptr<Fanout> pending_source(const Create& create) const;
  Result<TierTable> tier_table() const;
  // The tier pass's evidence of a peer with a Pacer.
  Evidence evidence(const Peer& peer, TimePoint now) const;
  // Whether the peer sits on a tier with a configured tier below it.
  bool has_lower_tier(const Peer& peer) const;
  // What the tick reads of the tier a peer prepares, when it prepares one.
  Result<std::optional<PreparedFacts>> prepared_facts(const Peer& peer) const;
  // Gathers the peer's facts, lets `decide` judge them and applies its decision.
  Result<void> judge_peer(Peer& peer, const TierTable& table,
                          std::vector<std::pair<std::string, std::string>>& removals,
                          std::vector<std::pair<std::string, Tier>>& switches);
  Result<void> switch_tier(Peer& peer, RemoteTier& tier);
  void resume(Peer& peer);
  // One stderr line a tier move: from, to, why, and the evidence it was judged on.
  void log_move(const Peer& peer, Tier to, std::string_view why) const;
  Result<void> stop_unused_tiers();
  Result<Json> configure_output(const json::Value& args);
  Result<void> level_fallback(Peer& peer, uint8_t allowed);
  void periodic_report();

  void emit(const Peer& peer, std::string_view name, std::optional<Json> detail);
  void emit(const std::string& client_id, uint64_t generation, std::string_view name,
            std::optional<Json> detail);
  void state(const Peer& peer);
  Json peer_state(const Peer& peer) const;
  Result<Json> census(const Peer& peer) const;
  void keyframe(GstElement* encoder, Fanout& fanout);
  Peer* find(const std::string& client_id, uint64_t generation);

  Setup setup_;
  control::Control control_;
  control::Output output_;
  Events events_;
  std::deque<Event> backlog_;  // taken from the event queue, not yet applied
  std::map<std::string, std::pair<Create, TimePoint>> pending_;
  AdmissionBook admissions_;
  std::map<std::string, std::unique_ptr<Peer>> peers_;
  std::map<std::string, std::unique_ptr<Support>> supports_;  // by "sourceId:generation"
  std::set<Tier> tiers_;                                      // the configured remote tiers' names
  uint64_t peer_counter_ = 0;
  // Makes the process's DTLS certificate while the pipeline starts; joined before the first
  // peer is built and at destruction.
  std::thread dtls_warmup_;
  TimePoint stats_at_;
  bool stopping_ = false;
};

}  // namespace publish
