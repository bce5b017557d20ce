// Offer/answer, ICE in both directions, data channel messages and the events GStreamer
// callbacks post for a peer, applied on the main loop.
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <string>

#include <fmt/format.h>

#include "publish/callbacks.hpp"
#include "publish/codec.hpp"
#include "publish/data.hpp"
#include "publish/payload_kinds.hpp"
#include "publish/publisher.hpp"
#include "publish/stats.hpp"

namespace publish {

namespace {

// Caps the outgoing message plus what the channel already buffers. For example, 400 KiB buffered
// plus a 160 KiB message makes 560 KiB, which exceeds the 512 KiB cap and is refused.
constexpr size_t kMaxSendBufferBytes = 524288;

// Runs on a GStreamer thread once webrtcbin settles a set-local- or set-remote-description, and
// only posts an event so the main loop makes the change. An unreplied promise, or a reply carrying
// an "error" field, posts NegotiationFailed with the stage name. A local success carries the SDP
// text captured in on_offer.
void on_description_set(GstPromise* promise, gpointer data) {
  const auto& target = *static_cast<PromiseTarget*>(data);
  const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  const GstStructure* reply = replied ? gst_promise_get_reply(promise) : nullptr;
  if (!replied || (reply != nullptr && gst_structure_has_field(reply, "error"))) {
    target.poster.post_text(EventKind::NegotiationFailed, target.stage);
  } else if (target.stage == "setLocalDescription") {
    target.poster.post_text(EventKind::LocalDescription, target.text);
  } else {
    target.poster.post(EventKind::AnswerApplied);
  }
  gst_promise_unref(promise);
}

// The media-level value wins. The session-level value is the fallback, and an empty string means
// neither level has the attribute.
std::string attribute(const GstSDPMedia* media, const GstSDPMessage* message, const char* key) {
  const gchar* value = gst_sdp_media_get_attribute_val(media, key);
  if (value == nullptr && message != nullptr)
    value = gst_sdp_message_get_attribute_val(message, key);
  return value == nullptr ? std::string() : std::string(value);
}

std::string sdp_text(const GstSDPMessage* message) {
  gst::CString text(gst_sdp_message_as_text(message));
  return gst::to_string(text.get());
}

}  // namespace

// Events are looked up by client id and generation, so an event from a removed or replaced peer
// finds nothing and is ignored.
Result<void> Publisher::handle(Event event) {
  Peer* peer = find(event.client_id, event.generation);
  if (peer == nullptr) return {};
  switch (event.kind) {
    case EventKind::Offer:
      return on_offer(*peer, event);
    case EventKind::LocalDescription:
      // Candidates gathered before the offer went out were held in local_candidates. They are
      // flushed only after the offer, so the viewer never receives a candidate before the offer it
      // belongs to.
      peer->offer_sent = true;
      emit(*peer, "offer", Json{{"type", "offer"}, {"sdp", event.text}});
      for (const auto& [mline, candidate] : peer->local_candidates) {
        emit(*peer, "ice",
             Json{{"candidate", candidate},
                  {"sdpMLineIndex", mline},
                  {"sdpMid", mline < peer->offer_mids.size() ? Json(peer->offer_mids[mline])
                                                             : Json(nullptr)}});
      }
      peer->local_candidates.clear();
      return {};
    case EventKind::AnswerApplied: {
      // Once the answer is applied, answer ignores further answers and incoming_ice adds
      // candidates directly. The queue is moved out first, so the replay never requeues. The first
      // candidate that fails stops the replay, and answerApplied is then not emitted.
      peer->answer_received = false;
      peer->answer_applied = true;
      std::vector<Ice> queued = std::move(peer->remote_candidates);
      peer->remote_candidates.clear();
      for (Ice& ice : queued) {
        if (auto applied = incoming_ice(*peer, std::move(ice)); !applied) return applied;
      }
      emit(*peer, "answerApplied", std::nullopt);
      return {};
    }
    case EventKind::LocalCandidate:
      if (peer->offer_sent) {
        emit(*peer, "ice",
             Json{{"candidate", event.text},
                  {"sdpMLineIndex", event.mline},
                  {"sdpMid", event.mline < peer->offer_mids.size()
                                 ? Json(peer->offer_mids[event.mline])
                                 : Json(nullptr)}});
        return {};
      }
      // Before the offer is sent, a peer that gathers more than kMaxQueuedCandidates fails the
      // whole handle call.
      if (peer->local_candidates.size() >= kMaxQueuedCandidates) {
        return std::unexpected("local ICE queue limit exceeded");
      }
      peer->local_candidates.emplace_back(event.mline, std::move(event.text));
      return {};
    case EventKind::StateChanged:
      return on_state_changed(*peer);
    case EventKind::DataMessage:
      emit(*peer, "dataMessage",
           Json{{"label", event.text}, {"payload", std::move(event.payload)}});
      return {};
    case EventKind::DataRejected:
      emit(*peer, "dataRejected", std::nullopt);
      return {};
    case EventKind::NegotiationFailed:
      // A failed setRemoteDescription keeps the peer and clears answer_received, so answer accepts
      // another attempt. A failure at any other stage removes the peer.
      peer->answer_received = false;
      emit(*peer, "peerError", Json{{"stage", event.text}});
      if (event.text != "setRemoteDescription") {
        return remove(peer->client_id, "negotiationFailed");
      }
      return {};
    case EventKind::Stats:
      emit(*peer, "peerStats", peer_stats(event.stats.get()));
      return {};
    case EventKind::KeyframeRequest:
      keyframe(peer->encoder.get(), *peer->fanout);
      return {};
  }
  return {};
}

// Edits the SDP inside event.description in place, so the description that is set, and the text
// sent to the viewer, both carry the rewritten max-message-size. Each m-line's mid is recorded in
// order, with an empty string when absent, to fill in sdpMid for candidates later.
Result<void> Publisher::on_offer(Peer& peer, Event& event) {
  GstSDPMessage* sdp = event.description->sdp;
  peer.offer_mids.clear();
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    if (std::string_view(gst_sdp_media_get_media(media)) == "application") {
      // Walks the attributes backwards so that removing one does not shift the indices still to be
      // visited.
      for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
        if (std::string_view(gst_sdp_media_get_attribute(media, a)->key) == "max-message-size") {
          gst_sdp_media_remove_attribute(media, a);
        }
      }
      gst_sdp_media_add_attribute(media, "max-message-size",
                                  std::to_string(kAdvertisedMessageBytes).c_str());
    }
    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
    peer.offer_mids.emplace_back(mid == nullptr ? "" : mid);
  }
  gst::CString text(gst_sdp_message_as_text(sdp));
  if (!text) return std::unexpected("local offer could not be written as SDP text");
  GstPromise* promise = negotiation_promise(
      {Poster{events_, peer.client_id, peer.generation}, "setLocalDescription", text.get()},
      on_description_set);
  g_signal_emit_by_name(peer.rtc.get(), "set-local-description", event.description.get(), promise);
  return {};
}

Result<void> Publisher::on_state_changed(Peer& peer) {
  GstWebRTCPeerConnectionState connection = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(peer.rtc.get(), "connection-state", &connection, nullptr);
  if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED ||
      connection == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
      connection == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    return remove(peer.client_id, "transportClosed");
  }
  // During a tier switch the Feed stays inactive until the switch activates it.
  if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !peer.tiering.preparing) {
    peer.feed->active.store(true);
    if (!peer.activated) {
      peer.activated = true;
      keyframe(peer.encoder.get(), *peer.fanout);
    }
  }
  state(peer);
  return {};
}

// Reports whether gathering has finished and the current local SDP, or null before there is one.
// The description read from the property is freed here.
Result<Json> Publisher::local_description(Peer& peer) {
  GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(peer.rtc.get(), "ice-gathering-state", &gathering, "local-description", &local,
               nullptr);
  Json sdp = nullptr;
  if (local != nullptr) {
    sdp = sdp_text(local->sdp);
    gst_webrtc_session_description_free(local);
  }
  return Json{{"gatheringComplete", gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE},
              {"sdp", std::move(sdp)}};
}

Result<Json> Publisher::answer(Peer& peer, const json::Value& args) {
  // An answer outside this window is reported as ignored rather than failing the command.
  if (!peer.offer_sent || peer.answer_received || peer.answer_applied) {
    return Json{{"ignored", true}, {"reason", "noPendingOffer"}};
  }
  auto text = read_answer_sdp(args);
  if (!text) return std::unexpected(text.error());
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_new(&raw);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text->data()),
                                   static_cast<guint>(text->size()), raw) != GST_SDP_OK) {
    gst_sdp_message_free(raw);
    return std::unexpected("answer SDP could not be parsed");
  }
  // From here the description owns raw; raw is still read below as a borrowed pointer.
  SessionDescription description(
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, raw));

  // Only pacer peers check levels. If the answer accepts a lower level than the frames now carry,
  // level_fallback moves the peer down. Storing the accepted level in the feed makes deliver
  // withhold every frame of a higher-level stream.
  if (peer.pacer) {
    auto allowed = answer_codec_limit(
        raw, AvcProfile{peer.profile_idc, peer.constraint, peer.negotiated_level});
    if (!allowed) return std::unexpected(allowed.error());
    GstCaps* caps = gst_app_src_get_caps(GST_APP_SRC(peer.frames.get()));
    auto frames_caps = gst::MiniRef<GstCaps>::adopt(caps);
    if (!frames_caps) return std::unexpected("peer H.264 caps missing");
    auto encoded = avc_profile(frames_caps.get());
    if (!encoded) return std::unexpected(encoded.error());
    if (*allowed < encoded->level) {
      // A tiered peer falls back to the next lower tier; the tier pass switches it once that
      // tier produces at a level the answer accepts.
      if (auto fallback = level_fallback(peer, *allowed); !fallback) {
        return std::unexpected(fallback.error());
      }
    }
    peer.negotiated_level = *allowed;
    peer.feed->level.store(*allowed);
    // The answer names the payload types the session carries: the pacer tells the video,
    // its retransmissions and a support session's sound apart by them.
    peer.pacer->set_payload_kinds(payload_kinds(raw));
  }

  // The ufrags are recorded per m-line so that incoming_ice can drop candidates from another ICE
  // generation.
  peer.answer_ufrags.clear();
  for (guint i = 0; i < gst_sdp_message_medias_len(raw); ++i) {
    peer.answer_ufrags.push_back(attribute(gst_sdp_message_get_media(raw, i), raw, "ice-ufrag"));
  }
  // Set before the promise is answered, so a second answer sent while this one is pending is
  // ignored.
  peer.answer_received = true;
  GstPromise* promise = negotiation_promise(
      {Poster{events_, peer.client_id, peer.generation}, "setRemoteDescription", {}},
      on_description_set);
  g_signal_emit_by_name(peer.rtc.get(), "set-remote-description", description.get(), promise);
  return Json{{"accepted", true}};
}

Result<void> Publisher::incoming_ice(Peer& peer, Ice ice) {
  if (ice.candidate.size() > kMaxCandidateBytes)
    return std::unexpected("ICE candidate exceeds limit");
  if (peer.answer_applied) {
    // A candidate without a ufrag, or with an m-line index beyond the answer's, is passed through
    // as current.
    const bool current = !ice.username_fragment ||
                         ice.sdp_mline_index >= peer.answer_ufrags.size() ||
                         *ice.username_fragment == peer.answer_ufrags[ice.sdp_mline_index];
    // A candidate of another ICE generation is dropped without a word.
    if (current) {
      g_signal_emit_by_name(peer.rtc.get(), "add-ice-candidate", ice.sdp_mline_index,
                            ice.candidate.c_str());
    }
    return {};
  }
  // Before the answer is applied, candidates are queued for the AnswerApplied replay, up to
  // kMaxQueuedCandidates.
  if (peer.remote_candidates.size() >= kMaxQueuedCandidates) {
    return std::unexpected("pending ICE limit exceeded");
  }
  peer.remote_candidates.push_back(std::move(ice));
  return {};
}

// The checks run in this order: the label, the payload, whether the channel is open, then the
// buffer cap. Only a closed channel returns a soft "sent": false; every other refusal is an error.
Result<Json> Publisher::send(Peer& peer, const json::Value& args) {
  auto message = read_send(args);
  if (!message) return std::unexpected(message.error());
  auto lane = peer.lanes.find(message->label);
  if (lane == peer.lanes.end()) return std::unexpected("data channel is unavailable");
  if (!data_object(message->text)) {
    return std::unexpected("data channel payload must be an object within 160 KiB");
  }
  GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  guint64 buffered = 0;
  g_object_get(lane->second.channel.get(), "ready-state", &ready, "buffered-amount", &buffered,
               nullptr);
  if (ready != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    return Json{{"sent", false}, {"reason", "channelNotOpen"}};
  }
  if (message->text.size() + buffered > kMaxSendBufferBytes) {
    return std::unexpected("data channel send buffer limit reached");
  }
  GError* raw = nullptr;
  const bool sent = gst_webrtc_data_channel_send_string_full(lane->second.channel.get(),
                                                             message->text.c_str(), &raw);
  // Takes ownership of any error raw received, so its message can be reported and it is released
  // on return.
  gst::Error error(raw);
  if (!sent)
    return std::unexpected(error ? gst::to_string(error->message) : "data channel send failed");
  return Json{{"sent", true}};
}

}  // namespace publish
