// The input pool's commands, tick, error isolation and teardown.
#include "pool/pool.hpp"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gst/teardown.hpp"
#include "input/feedback.hpp"
#include "input/graph.hpp"
#include "media/decoder.hpp"
#include "pool/negotiation.hpp"
#include "pool/requests.hpp"
#include "pool/session.hpp"
#include "pool/status.hpp"

namespace pool {

namespace {

// These bounds are checked before any element is built (`valid_open`) or any SDP or candidate text
// is parsed (`description`, `ice`).
constexpr size_t kMaxSourceIdBytes = 1024;
// Example: a freeze threshold of 1500 ms, or a jitter buffer of 300 ms, makes `valid_open` reject
// the open.
constexpr uint32_t kMaxJitterBufferMs = 250;
constexpr uint64_t kMinFreezeMs = 2000;
constexpr uint64_t kMaxFreezeMs = 20000;
constexpr size_t kMaxSdpBytes = 204800;
constexpr size_t kMaxCandidateBytes = 8192;
// Elements of closed inputs whose late errors are still recognised: the last 16 inputs,
// three elements each (receiver, decode bin, audio bin).
constexpr size_t kDepartedKept = 48;

// Returned by `session` for an unknown source, a generation other than the open one, or a session
// already marked failed.
constexpr const char* kStale = "input generation is stale or unavailable";
constexpr const char* kPeerAbsent = "input peer absent";
// Compared against the failure message in `tick_session` to decide whether the client's own detail
// is logged and sent.
constexpr std::string_view kSignalingFailed = "Vessor input signaling failed";

nlohmann::json event(const char* name, nlohmann::json data) {
  return nlohmann::json{{"type", "event"}, {"event", name}, {"data", std::move(data)}};
}

// The source id must be 1 to 1024 bytes, generation 0 is never valid, and both the jitter and
// freeze values must lie inside the bounds above.
bool valid_open(const Open& open) {
  return !open.source_id.empty() && open.source_id.size() <= kMaxSourceIdBytes &&
         open.generation != 0 && open.jitter_buffer_ms <= kMaxJitterBufferMs &&
         open.freeze_threshold_ms >= kMinFreezeMs && open.freeze_threshold_ms <= kMaxFreezeMs;
}

// A parent-relayed transport always carries ICE settings; a "vessor" transport may not, and
// nullptr then leaves webrtcbin at its defaults.
const IceConfiguration* ice_settings(const Transport& transport) {
  if (const auto* webrtc = std::get_if<WebrtcTransport>(&transport)) return &webrtc->ice;
  const auto& vessor = std::get<VessorTransport>(transport);
  return vessor.ice ? &*vessor.ice : nullptr;
}

std::expected<void, std::string> configure_ice(GstElement* webrtc, const IceConfiguration& ice) {
  // A new webrtcbin has no STUN server; setting none explicitly only makes it warn that the
  // empty server "has no host".
  if (ice.stun_server) g_object_set(webrtc, "stun-server", ice.stun_server->c_str(), nullptr);
  // The transport policy is set before the TURN check, so a relay-only request without TURN
  // servers fails after the policy is already applied.
  gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy",
                          ice.relay_only ? "relay" : "all");
  if (ice.relay_only && ice.turn_servers.empty()) {
    return std::unexpected("relay-only input requires TURN configuration");
  }
  // Each TURN server is added in order, and the first one webrtcbin rejects ends the loop with an
  // error.
  for (const std::string& server : ice.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", server.c_str(), &added);
    if (!added) return std::unexpected("input TURN configuration rejected");
  }
  return {};
}

// A null element counts as synced, so an input without an audio bin passes this step.
std::expected<void, std::string> sync_with_parent(GstElement* element) {
  if (element != nullptr && !gst_element_sync_state_with_parent(element)) {
    return std::unexpected("Failed to sync state with parent");
  }
  return {};
}

// True when the message source is the element itself or lies anywhere beneath it; a null element
// never matches.
bool within(GstObject* source, GstElement* element) {
  return element != nullptr &&
         (source == GST_OBJECT(element) || gst_object_has_as_ancestor(source, GST_OBJECT(element)));
}

}  // namespace

Pool::Pool(gst::Ref<GstElement> pipeline, scene::MediaPath decoder_path, Now now)
    : pipeline_(std::move(pipeline)), decoder_path_(decoder_path), now_(std::move(now)) {}

Pool::~Pool() = default;

// Each name maps to one handler; "input.diagnostics" ignores its arguments.
std::expected<nlohmann::json, std::string> Pool::command(std::string_view name,
                                                         const json::Value& args) {
  if (name == "input.open") return open(args);
  if (name == "input.description") return description(args);
  if (name == "input.ice") return ice(args);
  if (name == "input.offer") return offer(args);
  if (name == "input.close") return close_command(args);
  if (name == "input.status") return status(args);
  if (name == "input.diagnostics") return diagnostics();
  return std::unexpected("unknown native input command");
}

// ---- input.open ----

std::expected<nlohmann::json, std::string> Pool::open(const json::Value& args) {
  auto request = read_open(args);
  if (!request) return std::unexpected(request.error());
  if (!valid_open(*request)) return std::unexpected("invalid native input configuration");
  // A source id can be reopened only with a generation above the last one closed. Example: after
  // generation 5 is retired, opening 5 fails and opening 6 succeeds.
  auto retired = retired_.find(request->source_id);
  if (sessions_.contains(request->source_id) ||
      (retired != retired_.end() && retired->second >= request->generation)) {
    return std::unexpected("native input already active or generation retired");
  }
  // A "vessor" input needs a nonzero port and a stream id, because the worker connects with
  // exactly these values.
  if (const auto* vessor = std::get_if<VessorTransport>(&request->transport)) {
    if (vessor->port == 0 || vessor->stream_id.empty()) {
      return std::unexpected("Vessor input requires explicit endpoint and producer");
    }
  }

  // The number grows with every open that passed validation, including opens that later fail, so
  // no two attempts share one.
  const uint64_t number = ++next_number_;
  auto session = std::make_unique<Session>();
  session->freeze_budget = std::chrono::milliseconds(request->freeze_threshold_ms);
  session->generation = request->generation;
  // The slot carries the freeze budget, generation and continuity flag, so code holding the slot
  // reads them under its own mutex without reaching the session.
  session->slot = std::make_shared<input::Slot>();
  session->slot->freeze_budget = session->freeze_budget;
  session->slot->generation = request->generation;
  session->slot->continuous = request->continuous;
  session->failure = gst::make_failure_cell();
  auto* bin = GST_BIN(pipeline_.get());
  auto elements = input::attach(bin, number, session->slot, session->failure, std::nullopt,
                                decoder_path_, !request->continuous);
  if (!elements) return std::unexpected(elements.error());
  session->elements = std::move(*elements);
  // Without a webrtcbin there is nothing to negotiate, so the composed elements are removed again
  // before the error is returned.
  if (!session->elements.webrtc) {
    discard(session->elements);
    return std::unexpected("native input receiver not composed");
  }
  GstElement* webrtc = session->elements.webrtc.get();
  g_object_set(webrtc, "latency", static_cast<guint>(request->jitter_buffer_ms), nullptr);
  // The signal queue is bounded; when it overflows, the shared flag is raised, and `supervise`
  // turns it into a session failure.
  auto [sender, receiver] = control::make_queue<Signal>(kSignalCapacity);
  session->overflow = std::make_shared<std::atomic<bool>>(false);
  session->sink = std::make_shared<SignalSink>(SignalSink{std::move(sender), session->overflow});
  session->signals = std::move(receiver);

  // A failed preparation tears down the elements before the session or its slot is registered
  // anywhere, so nothing of the attempt stays visible.
  if (auto prepared = prepare(*session, *request); !prepared) {
    discard(session->elements);
    return std::unexpected(prepared.error());
  }
  {
    // The slot is published only after preparation succeeds; `insert_or_assign` replaces any slot
    // left under the same id.
    std::lock_guard lock(slots_->mutex);
    slots_->slots.insert_or_assign(request->source_id, session->slot);
  }
  session->opened_at = now_();
  sessions_.insert_or_assign(request->source_id, std::move(session));
  return nlohmann::json{
      {"opened", true}, {"sourceId", request->source_id}, {"generation", request->generation}};
}

// ICE is configured and candidates are forwarded before the elements sync to the running pipeline,
// and the handshake worker starts only after every element has synced.
std::expected<void, std::string> Pool::prepare(Session& session, const Open& request) {
  auto applied = media::apply_picture_order(session.elements.decoder.get(), request.h264_reorder);
  if (!applied) return std::unexpected(applied.error());
  session.compliance = *applied;
  GstElement* webrtc = session.elements.webrtc.get();
  if (const IceConfiguration* ice = ice_settings(request.transport)) {
    if (auto configured = configure_ice(webrtc, *ice); !configured) return configured;
  }
  // Only a parent-relayed input sends its local candidates out as events; a "vessor" input gets a
  // connection worker instead.
  const bool parent_relayed = std::holds_alternative<WebrtcTransport>(request.transport);
  if (parent_relayed) forward_local_candidates(webrtc, session.sink);
  for (GstElement* element :
       {session.elements.audio_bin.get(), session.elements.bin.get(), webrtc}) {
    if (auto synced = sync_with_parent(element); !synced) return synced;
  }
  if (!parent_relayed) {
    session.worker =
        start_worker(session.elements.webrtc, std::get<VessorTransport>(request.transport));
  }
  return {};
}

// ---- negotiation commands ----

std::expected<Session*, std::string> Pool::session(const std::string& source_id,
                                                   uint64_t generation) {
  // The lookup requires the exact open generation and a session that has not failed, so commands
  // for an older or failed generation get `kStale`.
  auto found = sessions_.find(source_id);
  if (found == sessions_.end() || found->second->generation != generation ||
      found->second->failed) {
    return std::unexpected(kStale);
  }
  return found->second.get();
}

std::expected<nlohmann::json, std::string> Pool::description(const json::Value& args) {
  auto request = read_description(args);
  if (!request) return std::unexpected(request.error());
  // The size bound is checked before the session lookup and before the text is parsed.
  if (request->sdp.size() > kMaxSdpBytes) return std::unexpected("input SDP exceeds bound");
  auto found = session(request->key.source_id, request->key.generation);
  if (!found) return std::unexpected(found.error());
  GstWebRTCSDPType type;
  if (request->type == "offer") {
    type = GST_WEBRTC_SDP_TYPE_OFFER;
  } else if (request->type == "answer") {
    type = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else {
    return std::unexpected("input description must be offer or answer");
  }
  GstSDPMessage* sdp = nullptr;
  // A parse failure is detected only by `sdp` staying null.
  gst_sdp_message_new_from_text(request->sdp.c_str(), &sdp);
  if (sdp == nullptr) return std::unexpected("Failed to parse buffer");
  // The new description takes ownership of `sdp`, so no separate free of the parsed message
  // follows.
  auto remote = share_description(gst_webrtc_session_description_new(type, sdp));
  Session& target = **found;
  if (!target.elements.webrtc) return std::unexpected(kPeerAbsent);
  // The outcome comes back later through the session's signals; in `handle`, RemoteSet releases
  // the buffered ICE candidates.
  set_remote(target.elements.webrtc.get(), std::move(remote), target.sink);
  return nlohmann::json{{"accepted", true}};
}

std::expected<nlohmann::json, std::string> Pool::ice(const json::Value& args) {
  auto request = read_candidate(args);
  if (!request) return std::unexpected(request.error());
  if (request->candidate.size() > kMaxCandidateBytes) {
    return std::unexpected("input ICE exceeds bound");
  }
  auto found = session(request->key.source_id, request->key.generation);
  if (!found) return std::unexpected(found.error());
  Session& target = **found;
  // Candidates that arrive before the remote description is applied are buffered, up to
  // `kEarlyIceCapacity`, and `handle` adds them in arrival order.
  if (target.remote_set) {
    if (!target.elements.webrtc) return std::unexpected(kPeerAbsent);
    g_signal_emit_by_name(target.elements.webrtc.get(), "add-ice-candidate", request->index,
                          request->candidate.c_str());
  } else {
    if (target.early_ice.size() >= kEarlyIceCapacity) {
      return std::unexpected("early input ICE queue exceeded");
    }
    target.early_ice.emplace_back(request->index, std::move(request->candidate));
  }
  return nlohmann::json{{"accepted", true}};
}

std::expected<nlohmann::json, std::string> Pool::offer(const json::Value& args) {
  auto request = read_key(args);
  if (!request) return std::unexpected(request.error());
  auto found = session(request->source_id, request->generation);
  if (!found) return std::unexpected(found.error());
  // The offer is produced asynchronously: Created, then LocalSet, reaches the parent as an
  // "input.description" event.
  describe(**found, false);
  return nlohmann::json{{"accepted", true}};
}

std::expected<nlohmann::json, std::string> Pool::close_command(const json::Value& args) {
  auto request = read_key(args);
  if (!request) return std::unexpected(request.error());
  auto found = sessions_.find(request->source_id);
  // An unknown id or a different generation is not an error: the reply still says closed, so
  // repeated closes are harmless.
  if (found != sessions_.end() && found->second->generation == request->generation) {
    if (auto closed = close(request->source_id); !closed) return std::unexpected(closed.error());
  }
  return nlohmann::json{{"closed", true}};
}

// ---- closing ----

std::expected<void, std::string> Pool::close(const std::string& source_id) {
  auto found = sessions_.find(source_id);
  // Closing an absent id succeeds, which keeps `close_all` and a repeated close simple.
  if (found == sessions_.end()) return {};
  // The session leaves the map before teardown, so no tick, status or lookup can reach it halfway
  // through closing.
  std::unique_ptr<Session> session = std::move(found->second);
  sessions_.erase(found);
  {
    // The slot is marked failed under its own mutex, so code still holding the shared slot sees
    // the input as ended.
    std::lock_guard lock(session->slot->mutex);
    session->slot->failed = true;
  }
  // The retired generation bars any reopen of this id at or below it (see `open`).
  retired_.insert_or_assign(source_id, session->generation);
  {
    std::lock_guard lock(slots_->mutex);
    slots_->slots.erase(source_id);
  }
  // The signalling client closes on a thread of its own, also one the worker delivered but
  // no tick has picked up yet.
  retiring_.retire(std::move(session->client));
  // A client the worker delivered but no tick has collected yet is also retired off the main loop;
  // an error text left in the cell is simply dropped.
  if (session->worker) {
    std::unique_ptr<Connection> delivered;
    {
      std::lock_guard lock(session->worker->mutex);
      if (session->worker->result) {
        if (auto* client = std::get_if<std::unique_ptr<Connection>>(&*session->worker->result)) {
          delivered = std::move(*client);
        }
      }
    }
    retiring_.retire(std::move(delivered));
  }
  // The detached worker keeps its own reference to the cell, so dropping it here never waits on
  // the handshake.
  session->worker.reset();
  auto* bin = GST_BIN(pipeline_.get());
  const input::Elements& elements = session->elements;
  // The elements are recorded as departed before removal, so errors they post during or after
  // teardown are still absorbed by `isolate_error`.
  depart(elements);
  auto removed = gst::stop_and_remove(
      bin, {elements.webrtc.get(), elements.bin.get(), elements.audio_bin.get()});
  // `released` is declared before the lock, so it is destroyed after the lock is released and the
  // sample is freed outside the slot mutex.
  gst::MiniRef<GstSample> released;
  std::lock_guard lock(session->slot->mutex);
  released = std::move(session->slot->sample);
  return removed;
}

// Only the newest `kDepartedKept` elements stay; with 16 three-element inputs closed, a 17th
// pushes out the oldest three.
void Pool::depart(const input::Elements& elements) {
  for (const gst::Ref<GstElement>& element : {elements.webrtc, elements.bin, elements.audio_bin}) {
    if (element) departed_.push_back(element);
  }
  while (departed_.size() > kDepartedKept) departed_.pop_front();
}

void Pool::discard(const input::Elements& elements) {
  depart(elements);
  // The open already failed with its own error; a teardown failure only adds to the log.
  auto removed =
      gst::stop_and_remove(GST_BIN(pipeline_.get()),
                           {elements.bin.get(), elements.webrtc.get(), elements.audio_bin.get()});
  // A teardown error is only logged, because the caller already returns the open's own error.
  if (!removed)
    fmt::print(stderr, "native input teardown after a failed open: {}\n", removed.error());
}

std::expected<void, std::string> Pool::close_all() {
  while (!sessions_.empty()) {
    // The id is copied because `close` erases the map entry; the first failing close stops the
    // loop and leaves the remaining sessions open.
    const std::string source_id = sessions_.begin()->first;
    if (auto closed = close(source_id); !closed) return closed;
  }
  return {};
}

// ---- errors of one input ----

bool Pool::isolate_error(GstObject* source) {
  // Only the receiver bin and webrtcbin of a live session are matched; a hit fails that one input
  // instead of the pipeline.
  if (source == nullptr) return false;
  for (auto& [source_id, session] : sessions_) {
    if (within(source, session->elements.bin.get()) ||
        within(source, session->elements.webrtc.get())) {
      gst::fail(*session->failure, "native input media pipeline failed");
      return true;
    }
  }
  // Errors from already closed inputs are absorbed without failing anything; false leaves the
  // message to the caller.
  for (const gst::Ref<GstElement>& element : departed_) {
    if (within(source, element.get())) return true;
  }
  return false;
}

// ---- tick ----

std::vector<nlohmann::json> Pool::tick() {
  std::vector<nlohmann::json> events;
  for (auto& [source_id, session] : sessions_) {
    // Failed sessions are skipped, so each failure is reported once and its signals are no longer
    // handled.
    if (!session->failed) tick_session(source_id, *session, events);
  }
  return events;
}

void Pool::supervise(Session& session) {
  gst::FailureCell& failure = *session.failure;
  // Result and exit flag are read under one lock, so a worker that delivered and then exited is
  // taken as delivered, not as a silent exit.
  if (session.worker) {
    std::optional<std::variant<std::unique_ptr<Connection>, std::string>> delivered;
    bool exited = false;
    {
      std::lock_guard lock(session.worker->mutex);
      delivered = std::move(session.worker->result);
      session.worker->result.reset();
      exited = session.worker->exited;
    }
    if (delivered) {
      if (auto* client = std::get_if<std::unique_ptr<Connection>>(&*delivered)) {
        session.client = std::move(*client);
      } else {
        gst::fail(failure, std::get<std::string>(*delivered));
      }
      session.worker.reset();
    } else if (exited) {
      gst::fail(failure, "Vessor connection worker exited");
      session.worker.reset();
    }
  }
  if (session.client) {
    if (auto ticked = session.client->tick(); !ticked) {
      // The parent keys on the fixed reason; the client's own text travels beside it.
      session.failure_detail = ticked.error();
      gst::fail(failure, std::string(kSignalingFailed));
    }
  }
  // Should the property read leave `state` unset, its NEW default never counts as ended.
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(session.elements.webrtc.get(), "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
      state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    gst::fail(failure, "native input connection ended");
  }
  // Several checks in one pass may all call `gst::fail`; `tick_session` then reports the message
  // the failure cell returns on read.
  if (session.overflow->load(std::memory_order_acquire)) {
    gst::fail(failure, "native input signaling queue exceeded");
  }
  std::lock_guard lock(session.slot->mutex);
  // The freeze check applies only to continuous inputs and only after a first frame, so a slow
  // start is not counted as a freeze.
  if (session.slot->continuous && session.slot->last_frame_at &&
      !input::within_freeze_budget(*session.slot, now_())) {
    gst::fail(failure, "native input did not deliver fresh video within its freeze budget");
  }
}

void Pool::tick_session(const std::string& source_id, Session& session,
                        std::vector<nlohmann::json>& events) {
  supervise(session);
  // A failure is read once, marks both session and slot failed, and becomes one "input.failed"
  // event; signals still queued are not handled.
  if (auto message = session.failure->read()) {
    session.failed = true;
    {
      std::lock_guard lock(session.slot->mutex);
      session.slot->failed = true;
    }
    nlohmann::json data = {
        {"sourceId", source_id}, {"generation", session.generation}, {"reason", *message}};
    // Only a signalling failure carries the client's own text, in the log and as "detail"; other
    // reasons go out alone.
    if (*message == kSignalingFailed && session.failure_detail) {
      fmt::print(stderr, "zeltrane: input {} generation {}: {}: {}\n", source_id,
                 session.generation, *message, *session.failure_detail);
      data["detail"] = *session.failure_detail;
    }
    events.push_back(event("input.failed", std::move(data)));
    return;
  }
  // At most `kSignalsPerTick` signals are handled per tick; the rest stay queued for later ticks.
  for (size_t handled = 0; handled < kSignalsPerTick; ++handled) {
    auto signal = session.signals.try_receive();
    if (!signal) break;
    handle(source_id, session, std::move(*signal), events);
  }
}

void Pool::handle(const std::string& source_id, Session& session, Signal signal,
                  std::vector<nlohmann::json>& events) {
  GstElement* webrtc = session.elements.webrtc.get();
  const nlohmann::json key = {{"sourceId", source_id}, {"generation", session.generation}};
  switch (signal.kind) {
    case Signal::Kind::Created:
      // Feedback entries that cannot be used are removed from the created description before it
      // becomes the local one.
      input::drop_unusable_feedback(signal.description->sdp);
      set_local(webrtc, std::move(signal.description), session.sink);
      break;
    case Signal::Kind::LocalSet: {
      nlohmann::json data = key;
      data["type"] = signal.description->type == GST_WEBRTC_SDP_TYPE_OFFER ? "offer" : "answer";
      data["sdp"] = sdp_text(*signal.description);
      events.push_back(event("input.description", std::move(data)));
      break;
    }
    // The buffered candidates can be added only now that the remote description is set; a remote
    // offer then starts the local answer.
    case Signal::Kind::RemoteSet:
      session.remote_set = true;
      for (const auto& [index, candidate] : session.early_ice) {
        g_signal_emit_by_name(webrtc, "add-ice-candidate", index, candidate.c_str());
      }
      session.early_ice.clear();
      events.push_back(event("input.remoteDescriptionSet", key));
      if (signal.offer) describe(session, true);
      break;
    case Signal::Kind::LocalCandidate: {
      nlohmann::json data = key;
      data["index"] = signal.index;
      auto mid = local_mid(webrtc, signal.index);
      // A candidate whose media index has no known "mid" is sent with a null mid.
      data["mid"] = mid ? nlohmann::json(*mid) : nlohmann::json(nullptr);
      data["candidate"] = std::move(signal.candidate);
      events.push_back(event("input.ice", std::move(data)));
      break;
    }
    case Signal::Kind::SdpFailed:
      // The failure is only recorded here; `tick_session` reports it as "input.failed" on a later
      // tick.
      gst::fail(*session.failure, "native input SDP operation failed");
      break;
  }
}

// ---- status ----

std::expected<nlohmann::json, std::string> Pool::status(const json::Value& args) const {
  // Every open session is listed, including failed ones, with one `now` shared by all entries.
  auto include_recovery = read_include_recovery(args);
  if (!include_recovery) return std::unexpected(include_recovery.error());
  nlohmann::json list = nlohmann::json::array();
  const auto now = now_();
  for (const auto& [source_id, session] : sessions_) {
    list.push_back(session_status(source_id, *session, decoder_path_, *include_recovery, now));
  }
  return list;
}

nlohmann::json Pool::diagnostics() const {
  size_t cached = 0;
  {
    // The slot count is read under the slots mutex and reported beside the session count.
    std::lock_guard lock(slots_->mutex);
    cached = slots_->slots.size();
  }
  return pipeline_diagnostics(pipeline_.get(), sessions_.size(), cached);
}

}  // namespace pool
