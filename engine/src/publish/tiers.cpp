// The Publisher's side of remote tiers: pending creates waiting for their tier, the per-tick
// tier pass, tier requests, the switch of a peer between tiers at a keyframe, the output size
// given to every tier, and the level fallback at the answer.
#include <gst/app/gstappsrc.h>

#include <fmt/format.h>

#include <limits>

#include "publish/publisher.hpp"

namespace publish {

namespace {

// Reads the webrtcbin connection state. If the property leaves the value untouched, it stays NEW,
// so only an actual CONNECTED state counts; CONNECTING or DISCONNECTED peers are treated as not
// connected.
bool connected(GstElement* webrtcbin) {
  GstWebRTCPeerConnectionState connection = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtcbin, "connection-state", &connection, nullptr);
  return connection == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}

}  // namespace

// Picks the fanout a pending create waits on. A named support source uses its support's fanout.
// WHIP, or a setup without tiers, uses the main fanout. Otherwise it is the fanout of the create's
// max_tier. A missing support or tier gives null, so update_tiers treats the source as not ready
// and the create waits until kPendingWait drops it.
std::shared_ptr<Fanout> Publisher::pending_source(const Create& create) const {
  if (create.support_source) {
    auto support = supports_.find(*create.support_source);
    return support == supports_.end() ? nullptr : support->second->fanout();
  }
  if (create.whip || setup_.tiers.empty()) return setup_.main_fanout;
  auto tier = setup_.tiers.find(create.max_tier);
  return tier == setup_.tiers.end() ? nullptr : tier->second->fanout();
}

// Builds one TierFacts per configured tier for the tick. A failed profile read becomes the level's
// error. A valid profile gives its level. Otherwise the level stays an empty optional, meaning the
// tier never produced. Warm needs both a running encoder and a ready fanout.
Result<TierTable> Publisher::tier_table() const {
  TierTable table;
  for (const auto& [tier, remote] : setup_.tiers) {
    TierFacts facts;
    facts.rate = encoder_rate(remote->encoder(), setup_.media_path);
    auto profile = remote->codec_profile();
    if (!profile) {
      facts.level = std::unexpected(profile.error());
    } else if (profile->valid) {
      facts.level = std::optional<uint8_t>(profile->profile.level);
    }
    facts.warm = remote->running() && remote->fanout()->ready();
    table.emplace(tier, std::move(facts));
  }
  return table;
}

// Order matters: pending creates first, then every peer is judged, then removals, then tier
// requests, and last the stopping of tiers no one uses any more. Removals and switches are
// collected during the loop and applied after it, so peers_ is never changed while it is being
// iterated.
Result<void> Publisher::update_tiers() {
  // Pending creates whose source has produced are built; those that waited too long dropped.
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Copied out, because the erase below invalidates it->second before finish_create reads the
    // create.
    const auto [create, since] = it->second;
    auto source = pending_source(create);
    if (source && source->ready()) {
      it = pending_.erase(it);
      if (auto built = finish_create(create); !built) {
        // The parent keys on the reason; the text says what went wrong.
        setup_.log(fmt::format("peer {} generation {} could not be built: {}", create.client_id,
                               create.generation, built.error()));
        emit(create.client_id, create.generation, "peerClosed",
             Json{{"reason", "peerCompositionFailed"}, {"message", built.error()}});
      }
      continue;
    }
    if (setup_.clock() - since > kPendingWait) {
      it = pending_.erase(it);
      emit(create.client_id, create.generation, "peerClosed",
           Json{{"reason", "encodedSourceTimeout"}});
      continue;
    }
    ++it;
  }

  // With no peers the tier table is not read. Stopping unused tiers still keeps the max tier of
  // each pending non-WHIP create running.
  if (peers_.empty()) return stop_unused_tiers();
  // Read once per tick: the tiers' rates and levels do not change within it.
  auto table = tier_table();
  if (!table) return std::unexpected(table.error());
  std::vector<std::pair<std::string, std::string>> removals;
  std::vector<std::pair<std::string, Tier>> switches;
  for (auto& [client_id, peer] : peers_) {
    if (auto judged = judge_peer(*peer, *table, removals, switches); !judged) return judged;
  }
  for (const auto& [client_id, reason] : removals) {
    if (auto removed = remove(client_id, reason); !removed) return removed;
  }
  for (const auto& [client_id, tier] : switches) {
    // A peer removed earlier in this tick gets no tier request.
    if (!peers_.contains(client_id)) continue;
    if (auto requested = request_tier(client_id, tier); !requested) return requested;
  }
  return stop_unused_tiers();
}

// Requires peer.pacer to be non-null; judge_peer only calls it for paced peers. Without a
// snapshot, healthy and unhealthy can both be false and received stays empty. A snapshot lacking
// receivedBitrate reads as 0.
Evidence Publisher::evidence(const Peer& peer, TimePoint now) const {
  auto snapshot = peer.pacer->delivery(now);
  Evidence evidence;
  evidence.now = now;
  evidence.estimate = peer.pacer->estimated_bitrate();
  evidence.delay_growth = peer.pacer->queue_delay_growth();
  evidence.healthy = healthy_delivery(snapshot, peer.encoded_bitrate, evidence.delay_growth);
  evidence.unhealthy = unhealthy_delivery(snapshot, evidence.delay_growth);
  if (snapshot) evidence.received = snapshot->value("receivedBitrate", 0.0);
  evidence.encoded_bitrate = peer.encoded_bitrate ? Json(*peer.encoded_bitrate) : Json(nullptr);
  evidence.delivery = snapshot ? *snapshot : Json(nullptr);
  evidence.negotiated_level = peer.negotiated_level;
  return evidence;
}

// Tiers order from best to worst, so the tier after the current one is the next lower one. An
// untiered peer has none.
bool Publisher::has_lower_tier(const Peer& peer) const {
  return peer.tier && tiers_.upper_bound(*peer.tier) != tiers_.end();
}

// Nothing while no preparation runs, and producing stays false until the prepared fanout has caps.
// The peer's own appsrc caps are read only when the prepared tier is incompatible. That read tells
// decide whether even the current stream exceeds the negotiated level. A prepared tier absent from
// setup_.tiers is an error.
Result<std::optional<PreparedFacts>> Publisher::prepared_facts(const Peer& peer) const {
  if (!peer.tiering.preparing) return std::nullopt;
  auto remote = setup_.tiers.find(peer.tiering.preparing->tier);
  if (remote == setup_.tiers.end()) return std::unexpected("pending remote tier missing");
  PreparedFacts facts;
  auto caps = remote->second->fanout()->caps();
  if (!caps) return facts;
  facts.producing = true;
  auto profile = avc_profile(caps.get());
  if (!profile) return std::unexpected(profile.error());
  facts.compatible = profile->profile_idc == peer.profile_idc &&
                     profile->constraint == peer.constraint &&
                     profile->level <= peer.negotiated_level;
  if (facts.compatible) return facts;
  auto current = gst::MiniRef<GstCaps>::adopt(gst_app_src_get_caps(GST_APP_SRC(peer.frames.get())));
  if (!current) return std::unexpected("peer caps missing");
  auto receiving = avc_profile(current.get());
  if (!receiving) return std::unexpected(receiving.error());
  facts.receiving_above_level = receiving->level > peer.negotiated_level;
  return facts;
}

// Gathers the facts, calls decide, then applies its side effects in this order: resume, events,
// then the fate. Removals and requests are only queued for update_tiers; a switch is carried out
// here.
Result<void> Publisher::judge_peer(Peer& peer, const TierTable& table,
                                   std::vector<std::pair<std::string, std::string>>& removals,
                                   std::vector<std::pair<std::string, Tier>>& switches) {
  const TimePoint now = setup_.clock();
  PeerFacts facts;
  facts.tier = peer.tier;
  facts.connected = connected(peer.rtc.get());
  facts.created_at = peer.created_at;
  facts.paced = peer.pacer != nullptr;
  if (peer.pacer) {
    facts.feedback_events = peer.pacer->feedback_events();
    facts.overflows = peer.pacer->overflows();
    // The encoded bitrate is sampled once a second while the peer is judged on bandwidth.
    if (!peer.tiering.preparing && facts.connected &&
        facts.feedback_events >= kFeedbackBeforeDecisions &&
        now - peer.sample_time >= std::chrono::seconds(1)) {
      // Example: 250000 bytes over 2 s gives 250000 × 8 / 2 = 1000000 bit/s. A counter below the
      // last sample counts as 0 bytes rather than wrapping around.
      const uint64_t bytes = peer.fanout->bytes();
      const double seconds = std::chrono::duration<double>(now - peer.sample_time).count();
      const uint64_t sent = bytes >= peer.sample_bytes ? bytes - peer.sample_bytes : 0;
      peer.encoded_bitrate = static_cast<double>(sent) * 8 / seconds;
      peer.sample_time = now;
      peer.sample_bytes = bytes;
    }
    facts.evidence = evidence(peer, now);
  } else {
    // Unpaced peers, the WHIP probe among them, carry only the tick's time as evidence.
    facts.evidence.now = now;
  }
  auto prepared = prepared_facts(peer);
  if (!prepared) return std::unexpected(prepared.error());
  facts.prepared = *prepared;

  auto decision = decide(peer.tiering, facts, table);
  if (!decision) return std::unexpected(decision.error());
  if (decision->resume) resume(peer);
  for (auto& event : decision->events) emit(peer, event.name, std::move(event.detail));
  switch (decision->fate) {
    case Fate::Stay:
      return {};
    case Fate::Remove:
      removals.emplace_back(peer.client_id, std::string(decision->reason));
      return {};
    case Fate::Prepare:
      switches.emplace_back(peer.client_id, *decision->tier);
      // Only tiered peers log, since log_move dereferences peer.tier. An empty why skips the log.
      if (peer.tier && !decision->why.empty()) log_move(peer, *decision->tier, decision->why);
      return {};
    case Fate::Switch:
      break;
  }
  // The switch waits until the peer's queue holds no frame of the old tier. Deactivating
  // waits for a push already under way.
  peer.feed->deactivate();
  guint64 queued = 0;
  g_object_get(peer.frames.get(), "current-level-buffers", &queued, nullptr);
  if (queued > 0) return {};
  return switch_tier(peer, *setup_.tiers.at(*decision->tier));
}

void Publisher::log_move(const Peer& peer, Tier to, std::string_view why) const {
  // Truncates toward zero: 1499999 bit/s logs as 1499 kbit/s.
  const auto kbps = [](double bps) { return static_cast<int64_t>(bps / 1000); };
  auto snapshot = peer.pacer ? peer.pacer->delivery(setup_.clock()) : std::nullopt;
  setup_.log(fmt::format(
      "peer {} generation {}: {} -> {} ({}; estimate {} kbit/s, received {} kbit/s, loss {:.3f})",
      peer.client_id, peer.generation, tier_name(*peer.tier), tier_name(to), why,
      kbps(peer.pacer ? peer.pacer->estimated_bitrate() : 0),
      kbps(snapshot ? snapshot->value("receivedBitrate", 0.0) : 0.0),
      snapshot ? snapshot->value("lossFraction", 0.0) : 0.0));
}

// The peer leaves the old fanout before the appsrc caps change. The keyframe flag is set before it
// subscribes to the new fanout, so the new tier's first frames are fed against its own caps.
Result<void> Publisher::switch_tier(Peer& peer, RemoteTier& tier) {
  const TimePoint now = setup_.clock();
  peer.fanout->unsubscribe(peer.key());
  auto caps = tier.fanout()->caps();
  gst_app_src_set_caps(GST_APP_SRC(peer.frames.get()), caps.get());
  peer.feed->needs_keyframe.store(true);
  tier.fanout()->subscribe(peer.key(), peer.feed);
  peer.fanout = tier.fanout();
  peer.encoder = gst::Ref<GstElement>::borrow(tier.encoder());
  peer.sample_time = now;
  // The bitrate sample restarts from the new fanout's byte counter, so the next sample counts only
  // the new tier.
  peer.sample_bytes = tier.fanout()->bytes();
  peer.encoded_bitrate.reset();
  if (peer.pacer) {
    auto clock = gst::Ref<GstClock>::adopt(gst_element_get_clock(setup_.pipeline.get()));
    if (!clock)
      return std::unexpected("GCC transport clock is required for fresh delivery evidence");
    // An untiered peer counts as coming from the target itself, so down is false and no settling
    // happens.
    const Tier from = peer.tier.value_or(tier.tier());
    // Lower tiers sort after higher ones, so a greater target means a move down.
    const bool down = tier.tier() > from;
    // A move down sheds the old tier's backlog, so that the new tier's keyframe does not
    // wait behind it: those frames are late already and their tier is the one that did not
    // fit.
    if (down) {
      peer.pacer->settle(kSettleAfterMoveDown);
      peer.pacer->relieve();
    }
    // Overflows counted before the settling began are the old tier's: acted on already.
    peer.tiering.overflows_seen = peer.pacer->overflows();
    // Only feedback on packets sent from now on judges the new tier; after a move down, only
    // on packets sent once the bottleneck has had the settling time to drain the old tier's
    // queue (what it loses meanwhile is the old tier's doing, not the new one's).
    const GstClockTime floor = gst_clock_get_time(clock.get()) +
                               (down ? std::chrono::nanoseconds(kSettleAfterMoveDown).count() : 0);
    peer.pacer->reset_window(floor);
    peer.pacer->seed_estimate(switch_seed(from, tier.tier(),
                                          encoder_rate(tier.encoder(), setup_.media_path),
                                          peer.pacer->estimated_bitrate()));
  }
  peer.tier = tier.tier();
  switched(peer.tiering, tier.tier(), now);
  // Feeding resumes only on a connected peer. The new encoder is asked for a keyframe either way,
  // for the peer and the tier's other subscribers.
  if (connected(peer.rtc.get())) peer.feed->active.store(true);
  keyframe(tier.encoder(), *tier.fanout());
  emit(peer, "tierChanged", Json{{"tier", tier_name(tier.tier())}});
  return {};
}

// Undoes the deactivation from judge_peer or a failed preparation. The peer waits for a keyframe
// of its current tier and is fed again if connected.
void Publisher::resume(Peer& peer) {
  peer.feed->needs_keyframe.store(true);
  if (connected(peer.rtc.get())) peer.feed->active.store(true);
  keyframe(peer.encoder.get(), *peer.fanout);
}

Result<void> Publisher::request_tier(const std::string& client_id, Tier tier) {
  auto remote = setup_.tiers.find(tier);
  if (remote == setup_.tiers.end()) return std::unexpected("requested remote tier is unavailable");
  auto profile = remote->second->codec_profile();
  if (!profile) return std::unexpected(profile.error());
  auto found = peers_.find(client_id);
  if (found == peers_.end()) return std::unexpected("tier switch peer missing");
  Peer& peer = *found->second;
  // The level check comes first, so a tier the peer cannot decode is refused even when it is
  // already the peer's tier.
  if (profile->valid && profile->profile.level > peer.negotiated_level) {
    return std::unexpected("requested remote tier exceeds the negotiated codec limit");
  }
  // Requesting the current tier cancels any preparation. Resuming is needed only when one was
  // cancelled, because the feed may have been deactivated while waiting to switch.
  if (peer.tier == tier) {
    const bool preparing = peer.tiering.preparing.has_value();
    peer.tiering.preparing.reset();
    if (preparing) resume(peer);
    return {};
  }
  // Asking again for the tier already being prepared keeps its original start time, so the
  // preparation timeout is not reset.
  if (peer.tiering.preparing && peer.tiering.preparing->tier == tier) return {};
  if (!peer.tier) return std::unexpected("independent remote tiers are unavailable");
  if (auto started = remote->second->start(); !started) return started;
  // The timestamp starts the clock that preparation_timeout measures against kPreparationTimeout.
  peer.tiering.preparing = Preparation{tier, setup_.clock()};
  return {};
}

// A tier stays running while any peer receives it or the tier just below it, prepares it, or keeps
// it as a trial fallback. It also stays while a pending non-WHIP, non-support create waits on it
// as max_tier. Every other tier is stopped; the first stop that fails ends the pass.
Result<void> Publisher::stop_unused_tiers() {
  std::set<Tier> used;
  for (const auto& [client_id, peer] : peers_) {
    if (peer->tier) {
      used.insert(*peer->tier);
      // The next lower tier stays warm, so that a move down never waits for an encoder to
      // start while the peer's pacing queue fills.
      if (auto lower = tiers_.upper_bound(*peer->tier); lower != tiers_.end()) used.insert(*lower);
    }
    if (peer->tiering.preparing) used.insert(peer->tiering.preparing->tier);
    if (peer->tiering.trial) used.insert(peer->tiering.trial->fallback);
  }
  for (const auto& [client_id, entry] : pending_) {
    const Create& create = entry.first;
    if (!create.whip && !create.support_source) used.insert(create.max_tier);
  }
  for (auto& [tier, remote] : setup_.tiers) {
    if (used.contains(tier)) continue;
    if (auto stopped = remote->stop(); !stopped) return stopped;
  }
  return {};
}

// Forwards the request to the scene and takes the confirmed width and height from its reply. Each
// tier's raw caps are then set to those dimensions fitted within the tier's maximum. Non-integer
// or missing dimensions are errors, and values beyond int32 are clamped before fitting.
Result<Json> Publisher::configure_output(const json::Value& args) {
  auto result = setup_.scene("output.configure", args);
  if (!result) return result;
  const auto dimension = [&](const char* key) -> std::optional<int64_t> {
    auto found = result->find(key);
    if (found == result->end() || !found->is_number_integer()) return std::nullopt;
    return found->get<int64_t>();
  };
  const auto width = dimension("width");
  if (!width) return std::unexpected("confirmed output width missing");
  const auto height = dimension("height");
  if (!height) return std::unexpected("confirmed output height missing");
  for (const auto& [tier, remote] : setup_.tiers) {
    const auto [w, h] =
        fit_dimensions({static_cast<int32_t>(std::clamp<int64_t>(*width, INT32_MIN, INT32_MAX)),
                        static_cast<int32_t>(std::clamp<int64_t>(*height, INT32_MIN, INT32_MAX))},
                       remote->maximum());
    auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string(
        fmt::format("video/x-raw(memory:GLMemory),format=RGBA,texture-target=2D,width={},height={}",
                    w, h)
            .c_str()));
    g_object_set(remote->caps_element(), "caps", caps.get(), nullptr);
  }
  return result;
}

// Three outcomes for an answer allowing a lower level. A support-sourced peer has its support
// encoder limited and the time recorded. A tiered peer with a lower tier starts that tier and
// prepares it. Any other peer gets a peerError event with both levels, and the call fails.
Result<void> Publisher::level_fallback(Peer& peer, uint8_t allowed) {
  if (peer.support_source) {
    auto support = supports_.find(*peer.support_source);
    if (support == supports_.end()) {
      return std::unexpected("support encoder missing during negotiation");
    }
    if (auto limited = support->second->limit_level(setup_.media_path, allowed); !limited) {
      return limited;
    }
    peer.support_limit_since = setup_.clock();
    return {};
  }
  if (peer.tier) {
    auto lower = tiers_.upper_bound(*peer.tier);
    if (lower != tiers_.end()) {
      if (auto started = setup_.tiers.at(*lower)->start(); !started) return started;
      peer.tiering.preparing = Preparation{*lower, setup_.clock()};
      return {};
    }
  }
  emit(peer, "peerError",
       Json{{"stage", "h264LevelUnsupported"},
            {"negotiatedLevel", allowed},
            {"requiredLevel", peer.negotiated_level}});
  return std::unexpected("H.264 output exceeds the answer's negotiated level");
}

}  // namespace publish
