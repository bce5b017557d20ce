// The Publisher's life cycle, router, admission, removal and tick.
#include "publish/publisher.hpp"

#include <gst/video/video.h>

#include <fmt/format.h>

#include "gst/dtls.hpp"
#include "gst/teardown.hpp"
#include "media/media_path.hpp"
#include "publish/local_address.hpp"
#include "publish/rtx_extension.hpp"

namespace publish {

namespace {

// True at the first prefix that matches; an empty prefix list gives false.
bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Whether `object` is `ancestor` or lies inside it.
bool inside(GstObject* object, GstObject* ancestor) {
  // Walks from the object itself up its parent chain; the first step borrows, and each parent is
  // adopted, so its reference is dropped when the walk moves on; it ends at the topmost object.
  for (auto current = gst::Ref<GstObject>::borrow(object); current;
       current = gst::Ref<GstObject>::adopt(gst_object_get_parent(current.get()))) {
    if (current.get() == ancestor) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Publisher>> Publisher::create(Setup setup) {
  // Without the retransmission-sender check passing, no control channel or Publisher is made.
  if (auto checked = check_rtx_extension(); !checked) return std::unexpected(checked.error());
  auto control = control::Control::create(std::move(setup.writer), setup.input, setup.log);
  if (!control) return std::unexpected(control.error());
  std::unique_ptr<Publisher> publisher(new Publisher(std::move(setup), std::move(*control)));
  // The DTLS elements of every peer share one generated certificate, made by the first of
  // them: an RSA key generation of 0.3 to 1.5 s that would otherwise stall the main loop at
  // the first viewer's peer.create and delay its first frame by as much.
  publisher->dtls_warmup_ = std::thread(gst::prepare_dtls_certificate);
  // Announced only once the control channel exists and the certificate warm-up is under way.
  publisher->output_.event("processReady", {{"protocolVersion", 1}});
  return publisher;
}

Publisher::Publisher(Setup setup, control::Control control)
    : setup_(std::move(setup)),
      control_(std::move(control)),
      output_(control_.output()),
      stats_at_(setup_.clock()) {
  // Only the tier keys are kept; the remote encoders stay in setup_.
  for (const auto& [tier, remote] : setup_.tiers) tiers_.insert(tier);
}

Publisher::~Publisher() {
  // A still-joinable std::thread destroyed here would call std::terminate, so the warm-up is
  // waited for.
  if (dtls_warmup_.joinable()) dtls_warmup_.join();
  // Callbacks still holding the queue must not fill it for nobody.
  events_.close();
}

void Publisher::media_ready() {
  output_.event("mediaReady",
                {{"codec", "video/H264"}, {"encoder", media::encoder_element(setup_.media_path)}});
}

// ---- routing ----

Result<Json> Publisher::command(std::string_view name, const json::Value& args) {
  // "stop" is answered even while already stopping; tick() sees the flag and returns true from
  // then on.
  if (name == "stop") {
    stopping_ = true;
    return Json{{"stopping", true}};
  }
  // After "stop" every other command is refused.
  if (stopping_) return std::unexpected("publication is stopped");
  // Checked before the "output." prefix below, which would otherwise send it to the scene.
  if (name == "output.configure") return configure_output(args);
  if (starts_with_any(name,
                      {"scene.", "overlay.", "input.", "composition.", "output.", "snapshot."})) {
    return setup_.scene(name, args);
  }
  if (name == "peer.create") return create_peer(args);
  if (name == "support.prepare") return prepare_support(args);
  if (name == "support.release") return release_support(args);
  return peer_command(name, args);
}

Result<Json> Publisher::create_peer(const json::Value& args) {
  auto create = read_create(args);
  if (!create) return std::unexpected(create.error());
  if (auto address = whip_local_address(*create); !address) {
    return std::unexpected(address.error());
  }
  // Pending viewers count as present and as occupied places, so admission sees them like admitted
  // peers.
  const Occupancy occupancy{
      [this](const std::string& id) { return peers_.contains(id) || pending_.contains(id); },
      peers_.size() + pending_.size()};
  auto admitted = admissions_.admit(*create, tiers_, occupancy, setup_.clock());
  if (!admitted) return std::unexpected(admitted.error());
  // When admission produces a reply of its own, that reply is the answer and no peer is made.
  if (*admitted) return std::move(**admitted);
  // An existing peer or pending entry of the same client id is removed as "replaced" before the
  // new one proceeds.
  if (auto removed = remove(create->client_id, "replaced"); !removed) {
    return std::unexpected(removed.error());
  }
  if (create->support_source) {
    auto support = supports_.find(*create->support_source);
    if (support == supports_.end()) return std::unexpected("remote-support source unavailable");
    // The viewer waits in pending_, stamped with the current time, until the support session's
    // fanout is ready.
    if (!support->second->fanout()->ready()) {
      pending_.insert_or_assign(create->client_id, std::make_pair(*create, setup_.clock()));
      return Json{{"accepted", true}};
    }
    return finish_create(*create);
  }
  if (!create->whip && !setup_.tiers.empty()) {
    // A tiered viewer waits in pending until its tier's encoder has produced.
    auto tier = setup_.tiers.find(create->max_tier);
    if (tier == setup_.tiers.end()) return std::unexpected("requested remote tier is unavailable");
    // The tier's encoder is started before the viewer waits, so that it can begin producing.
    if (auto started = tier->second->start(); !started) return std::unexpected(started.error());
    pending_.insert_or_assign(create->client_id, std::make_pair(*create, setup_.clock()));
    return Json{{"accepted", true}};
  }
  // Without remote tiers every viewer watches the main encoder's stream.
  if (!setup_.main_fanout->ready()) {
    pending_.insert_or_assign(create->client_id, std::make_pair(*create, setup_.clock()));
    return Json{{"accepted", true}};
  }
  return finish_create(*create);
}

Result<Json> Publisher::peer_command(std::string_view name, const json::Value& args) {
  auto identity = read_peer_identity(args);
  if (!identity) return std::unexpected(identity.error());
  if (name == "peer.close") {
    auto pending = pending_.find(identity->client_id);
    // A pending entry is closed only when its generation matches; otherwise the lookup below
    // decides.
    if (pending != pending_.end() && pending->second.first.generation == identity->generation) {
      pending_.erase(pending);
      return Json{{"closed", true}};
    }
  }
  Peer* peer = find(identity->client_id, identity->generation);
  // A command for an unknown or older generation is answered, not failed.
  if (peer == nullptr) return Json{{"ignored", true}, {"reason", "stalePeerGeneration"}};
  if (name == "peer.close") {
    if (auto removed = remove(peer->client_id, "requested"); !removed) {
      return std::unexpected(removed.error());
    }
    return Json{{"closed", true}};
  }
  if (name == "peer.tier") {
    auto tier = read_tier(args);
    if (!tier) return std::unexpected(tier.error());
    if (auto requested = request_tier(peer->client_id, *tier); !requested) {
      return std::unexpected(requested.error());
    }
    // Only after request_tier succeeds is a running trial dropped and the requested tier made the
    // ceiling.
    peer->tiering.trial.reset();
    peer->tiering.ceiling = *tier;
    return Json{{"accepted", true}};
  }
  if (name == "peer.keyframe") {
    keyframe(peer->encoder.get(), *peer->fanout);
    return Json{{"requested", true}};
  }
  if (name == "peer.encodingStatus") return census(*peer);
  if (name == "peer.localDescription") return local_description(*peer);
  if (name == "peer.answer") return answer(*peer, args);
  if (name == "peer.ice") {
    auto ice = read_ice(args);
    if (!ice) return std::unexpected(ice.error());
    if (auto done = incoming_ice(*peer, std::move(*ice)); !done) {
      return std::unexpected(done.error());
    }
    return Json{{"accepted", true}};
  }
  if (name == "peer.send") return send(*peer, args);
  return std::unexpected("unknown publication command");
}

// Both the client id and the generation must match.
Peer* Publisher::find(const std::string& client_id, uint64_t generation) {
  auto it = peers_.find(client_id);
  if (it == peers_.end() || it->second->generation != generation) return nullptr;
  return it->second.get();
}

// ---- removal and close ----

Result<void> Publisher::remove(const std::string& client_id, std::string_view reason,
                               const std::optional<std::string>& error) {
  // Erasing from pending_ first makes remove also cancel a viewer still waiting; with no live peer
  // that is all, and it succeeds.
  pending_.erase(client_id);
  auto it = peers_.find(client_id);
  if (it == peers_.end()) return {};
  // The peer leaves peers_ before its teardown, so the rest of removal works on a peer the map no
  // longer lists.
  std::unique_ptr<Peer> peer = std::move(it->second);
  peers_.erase(it);
  // A viewer that still had a lower tier was not failed by its link: no cool-down for it.
  if (is_failure_reason(reason) && !has_lower_tier(*peer)) {
    if (!admissions_.has(client_id)) {
      return std::unexpected(fmt::format("admission entry of live peer {} missing", client_id));
    }
    admissions_.mark_failure(client_id, setup_.clock());
  }
  // Deactivated and unsubscribed before the bin stops, so that no push is in flight into it.
  peer->feed->deactivate();
  peer->fanout->unsubscribe(peer->key());
  peer->audio.reset();
  for (auto& [label, lane] : peer->lanes) {
    if (lane.channel) gst_webrtc_data_channel_close(lane.channel.get());
  }
  // If stopping the bin fails, the error is returned and no "peerClosed" is emitted.
  if (auto removed = gst::stop_and_remove(GST_BIN(setup_.pipeline.get()), {peer->bin.get()});
      !removed) {
    return removed;
  }
  Json detail{{"reason", reason}};
  if (error) detail["error"] = *error;
  emit(*peer, "peerClosed", std::move(detail));
  return {};
}

Result<void> Publisher::close() {
  stopping_ = true;
  // Takes the first entry each time because remove erases it from peers_.
  while (!peers_.empty()) {
    const std::string client_id = peers_.begin()->first;
    if (auto removed = remove(client_id, "publicationStopped"); !removed) return removed;
  }
  pending_.clear();
  std::expected<void, std::string> closed;
  for (auto& [key, support] : supports_) {
    // Every support session is closed even after a failure; only the first error is kept, and the
    // tiers are stopped only when all closed.
    if (auto done = support->close(setup_.pipeline.get()); !done && closed) closed = done;
  }
  supports_.clear();
  if (!closed) return closed;
  for (auto& [tier, remote] : setup_.tiers) {
    if (auto stopped = remote->stop(); !stopped) return stopped;
  }
  return {};
}

// True when the error came from a peer or support bin, which is then removed, or from one already
// gone; false when it is none of these.
Result<bool> Publisher::isolate_error(GstObject* source) {
  if (source == nullptr) return false;
  for (auto& [client_id, peer] : peers_) {
    if (inside(source, GST_OBJECT(peer->bin.get()))) {
      // The id is copied because remove erases the map entry that client_id refers to.
      const std::string id = client_id;
      if (auto removed = remove(id, "peerPipelineError"); !removed) {
        return std::unexpected(removed.error());
      }
      return true;
    }
  }
  for (const auto& [key, support] : supports_) {
    if (inside(source, GST_OBJECT(support->bin()))) {
      const std::string failed = key;
      const std::string error =
          support->failure().value_or("remote-support session pipeline error");
      if (auto closed = fail_support(failed, error); !closed) {
        return std::unexpected(closed.error());
      }
      return true;
    }
  }
  // Late errors of peers and support sessions already removed.
  gst::CString path(gst_object_get_path_string(source));
  if (!path) return false;
  const std::string_view text(path.get());
  // A removed bin can no longer be found by ancestry, so its path name is matched instead.
  return text.find("remote_peer_") != std::string_view::npos ||
         text.find(kSupportBinPrefix) != std::string_view::npos;
}

// ---- tick ----

Result<bool> Publisher::tick() {
  // An overflowed event queue means events were lost, so the tick fails outright.
  if (events_.overflowed()) return std::unexpected("WebRTC event queue overflow");
  auto route = [this](const control::Command& command) {
    return this->command(command.command, command.args);
  };
  auto ended =
      setup_.input_events ? control_.tick(route, setup_.input_events) : control_.tick(route);
  if (!ended) return std::unexpected(ended.error());
  // An ended control channel stops publication as "stop" does; from then on no events or passes
  // run.
  if (*ended) stopping_ = true;
  if (stopping_) return true;
  // Events are taken only up to what fills the backlog: with 3 events left over, at most
  // kEventsPerTick − 3 more are taken.
  for (Event& event : events_.take(kEventsPerTick - backlog_.size())) {
    backlog_.push_back(std::move(event));
  }
  // A burst (eight viewers joining at once, each with its offer and a dozen candidates)
  // is spread over ticks rather than overflowing the outgoing queue.
  for (size_t applied = 0; applied < kEventsPerTick && !backlog_.empty() &&
                           output_.queued() + kOutgoingReserve < control::kOutgoingQueueCapacity;
       ++applied) {
    // The loop also stops while the outgoing queue lies within kOutgoingReserve of its capacity;
    // what is left stays in the backlog for the next tick.
    Event event = std::move(backlog_.front());
    backlog_.pop_front();
    // The first event that fails ends the tick with its error; later events stay in the backlog.
    if (auto handled = handle(std::move(event)); !handled) return std::unexpected(handled.error());
  }
  // Support sessions, the tier pass, the health checks and the report run in this order once per
  // tick that is not stopping.
  if (auto ticked = tick_supports(); !ticked) return std::unexpected(ticked.error());
  if (auto passed = update_tiers(); !passed) return std::unexpected(passed.error());
  if (auto checked = health_checks(); !checked) return std::unexpected(checked.error());
  periodic_report();
  return false;
}

// Reasons are gathered first and peers removed afterwards, since remove erases from peers_ and
// would break the loop over it.
Result<void> Publisher::health_checks() {
  const TimePoint now = setup_.clock();
  std::vector<std::pair<std::string, std::string>> collected;
  for (auto& [client_id, peer] : peers_) {
    if (peer->support_limit_since) {
      // A support session asked down to the receiver's level must get there within 5 s.
      auto caps = peer->fanout->caps();
      auto profile = caps ? avc_profile(caps.get()) : Result<AvcProfile>(std::unexpected(""));
      // Reaching the negotiated level clears the deadline; caps without a readable profile count
      // as not yet reached.
      if (profile && profile->level <= peer->negotiated_level) {
        peer->support_limit_since.reset();
      } else if (now - *peer->support_limit_since >= kSupportLevelDeadline) {
        collected.emplace_back(client_id, "supportCodecLimitUnavailable");
        // Each check that fails records one reason and skips the rest for that peer.
        continue;
      }
    }
    // The pacer's overflows are the tier pass's to judge; this flag is the Feed's.
    if (peer->failed->load()) {
      collected.emplace_back(client_id, "peerQueueOrPrimaryChannelFailed");
      continue;
    }
    // A viewer that vanished without closing leaves its transport "connected" but silent.
    GstWebRTCPeerConnectionState connection = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(peer->rtc.get(), "connection-state", &connection, nullptr);
    // Liveness judges silence from the connection state, the transport's nice counter and the
    // time.
    if (peer->liveness.silent(connection == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED,
                              peer->transport->nice.load(), now)) {
      collected.emplace_back(client_id, "transportClosed");
      continue;
    }
    // A viewer that keeps sending past its data budget is closed: dropping its excess for
    // ever would still cost the engine the receiving of it.
    if (peer->flood.flooded(peer->data->over_rate.load(), now)) {
      collected.emplace_back(client_id, "dataChannelFlood");
      continue;
    }
    for (auto& [label, lane] : peer->lanes) {
      GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      g_object_get(lane.channel.get(), "ready-state", &ready, nullptr);
      // Only closed lanes are acted on.
      if (ready != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) continue;
      // A closed lane is reopened when at least 1 s has passed since it was made, up to
      // kMaxLaneReopens times, and the new lane carries the count plus one; after that only the
      // primary lane fails the peer.
      if (lane.reopens < kMaxLaneReopens && now - lane.created_at >= std::chrono::seconds(1)) {
        // this->lane names the member function, which the loop variable lane hides.
        auto reopened = this->lane(*peer, label, lane.ordered);
        if (!reopened) return std::unexpected(reopened.error());
        reopened->reopens = lane.reopens + 1;
        lane = std::move(*reopened);
      } else if (lane.reopens >= kMaxLaneReopens && label == kPrimaryLane) {
        collected.emplace_back(client_id, "primaryChannelFailed");
      }
    }
  }
  for (const auto& [client_id, reason] : collected) {
    auto it = peers_.find(client_id);
    // A peer may already be gone, for instance when it collected more than one lane reason.
    if (it == peers_.end()) continue;
    // The peer's state is reported once more before it is removed.
    state(*it->second);
    if (auto removed = remove(client_id, reason); !removed) return removed;
  }
  return {};
}

namespace {

// Called when webrtcbin answers "get-stats"; the reply becomes a Stats event tagged with client id
// and generation, and no reply posts nothing.
void on_stats_reply(GstPromise* promise, gpointer data) {
  const auto& target = *static_cast<std::pair<Events, Event>*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr) {
    Event event;
    event.client_id = target.second.client_id;
    event.generation = target.second.generation;
    event.kind = EventKind::Stats;
    event.stats = gst::Structure::copy(reply);
    // target is const, so posting goes through a copy of the Events handle.
    Events events = target.first;
    events.post(std::move(event));
  }
  // Releases the reference the promise was created with; the pair is freed by the promise's
  // destroy function.
  gst_promise_unref(promise);
}

}  // namespace

void Publisher::periodic_report() {
  const TimePoint now = setup_.clock();
  // Runs at most once per kStatsInterval; stats_at_ starts at creation time.
  if (now - stats_at_ < kStatsInterval) return;
  stats_at_ = now;
  for (auto& [client_id, peer] : peers_) {
    state(*peer);
    Event target;
    target.client_id = client_id;
    target.generation = peer->generation;
    // The pair is owned by the promise and deleted with it.
    auto* data = new std::pair<Events, Event>(events_, std::move(target));
    GstPromise* promise = gst_promise_new_with_change_func(
        on_stats_reply, data, [](gpointer d) { delete static_cast<std::pair<Events, Event>*>(d); });
    // Our reference is released by the change function once webrtcbin has replied.
    g_signal_emit_by_name(peer->rtc.get(), "get-stats", nullptr, promise);
  }
}

// ---- events out ----

void Publisher::emit(const Peer& peer, std::string_view name, std::optional<Json> detail) {
  emit(peer.client_id, peer.generation, name, std::move(detail));
}

void Publisher::emit(const std::string& client_id, uint64_t generation, std::string_view name,
                     std::optional<Json> detail) {
  Json data{{"clientId", client_id}, {"generation", generation}};
  if (detail) data["detail"] = std::move(*detail);
  output_.event(name, std::move(data));
}

void Publisher::keyframe(GstElement* encoder, Fanout& fanout) {
  // The request is counted even when the encoder has no "src" pad and nothing is sent.
  fanout.keyframe_requests.fetch_add(1);
  auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(encoder, "src"));
  if (!pad) return;
  // Asks upstream for a keyframe with no particular running time, all headers included and a count
  // of 0.
  gst_pad_send_event(pad.get(),
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

}  // namespace publish
