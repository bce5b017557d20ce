// Building a peer: its bin from the launch description, offer caps, TWCC, the pacer as
// webrtcbin's aux sender, ICE settings, the probes and signals that post events, its data
// channels, its Feed and the offer request.
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include <fmt/format.h>

#include <limits>

#include "gst/element.hpp"
#include "gst/factory.hpp"
#include "gst/ice.hpp"
#include "gst/teardown.hpp"
#include "media/media_path.hpp"
#include "publish/callbacks.hpp"
#include "publish/data.hpp"
#include "publish/publisher.hpp"

namespace publish {

namespace {

// build_peer looks up the names frames, pay, rtp and rtc through child(), so renaming one here
// breaks peer creation. The appsrc queues at most 8 buffers and has no byte limit.
// config-interval=-1 makes the payloader send the parameter sets with every keyframe.
constexpr const char* kPeerBin =
    "appsrc name=frames is-live=true format=time max-bytes=0 max-buffers=8 ! h264parse ! "
    "rtph264pay name=pay pt=96 config-interval=-1 aggregate-mode=zero-latency ! capsfilter "
    "name=rtp ! webrtcbin name=rtc bundle-policy=max-bundle latency=0";
// The Opus branch of a support peer, linked to a send-only audio transceiver of its own.
constexpr const char* kAudioBin =
    "appsrc name=opus is-live=true format=time max-bytes=0 max-buffers=64 ! rtpopuspay pt=97 ! "
    "capsfilter caps=\"application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,"
    "payload=97\"";
// The same URI goes into the offer caps as extmap-1 and also creates the payloader's header
// extension with id 1, so the two must stay in step.
constexpr const char* kTwccUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// gst_bin_get_by_name returns a new reference, hence adopt. A name that is not in the bin gives an
// empty Ref, which callers test.
gst::Ref<GstElement> child(GstElement* bin, const char* name) {
  return gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
}

// Caps events leaving the payloader carry the peer's offered profile-level-id.
GstPadProbeReturn rewrite_caps_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // The probe owns the heap string in data, and delete_string frees it. Caps inside an event are
  // not writable, so the first structure of a copy is edited and a new caps event replaces the old
  // one, which is released here. gst_event_new_caps keeps its own reference, so the copy is
  // dropped afterwards. Example: with own "42c028", every caps event carries "42c028" whatever
  // level the encoder's caps state.
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  GstCaps* copy = gst_caps_copy(caps);
  if (gst_caps_get_size(copy) > 0) {
    gst_structure_set(gst_caps_get_structure(copy, 0), "profile-level-id", G_TYPE_STRING,
                      static_cast<std::string*>(data)->c_str(), nullptr);
  }
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(copy);
  gst_caps_unref(copy);
  return GST_PAD_PROBE_OK;
}

// Lets an encoder at or below the offered level negotiate through the capsfilter that pins
// the offered caps: such a caps query is asked downstream with the peer's own
// profile-level-id and answered with the asked one.
GstPadProbeReturn answer_caps_query(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  // Both ids must be six characters long, their first four must match, and the asked last two must
  // not compare greater as text. Example: with own "42c028" and asked "42c01f", "1f" <= "28"
  // passes. Downstream is then asked with "42c028", and its answer comes back carrying "42c01f".
  // An asked "42c033" or "64c01f" falls through unanswered.
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
  const std::string& own = *static_cast<std::string*>(data);
  GstCaps* filter = nullptr;
  gst_query_parse_caps(query, &filter);
  if (filter == nullptr || gst_caps_get_size(filter) == 0) return GST_PAD_PROBE_OK;
  const gchar* asked =
      gst_structure_get_string(gst_caps_get_structure(filter, 0), "profile-level-id");
  if (asked == nullptr) return GST_PAD_PROBE_OK;
  const std::string_view text(asked);
  if (text.size() != 6 || own.size() != 6 ||
      text.substr(0, 4) != std::string_view(own).substr(0, 4) ||
      text.substr(4) > std::string_view(own).substr(4)) {
    return GST_PAD_PROBE_OK;
  }
  // The query is sent to the peer of this element's src pad, the element past the capsfilter, so
  // the capsfilter's own caps play no part in the answer.
  auto element = gst::Ref<GstElement>::adopt(gst_pad_get_parent_element(pad));
  if (!element) return GST_PAD_PROBE_OK;
  auto src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(element.get(), "src"));
  auto downstream = gst::Ref<GstPad>::adopt(src ? gst_pad_get_peer(src.get()) : nullptr);
  if (!downstream) return GST_PAD_PROBE_OK;
  auto own_filter = gst::MiniRef<GstCaps>::adopt(gst_caps_copy(filter));
  gst_structure_set(gst_caps_get_structure(own_filter.get(), 0), "profile-level-id", G_TYPE_STRING,
                    own.c_str(), nullptr);
  auto result =
      gst::MiniRef<GstCaps>::adopt(gst_pad_query_caps(downstream.get(), own_filter.get()));
  if (!result) return GST_PAD_PROBE_OK;
  // gst_caps_make_writable consumes the reference it is given and returns a writable one, so the
  // Ref is released into it and the result is adopted again.
  result = gst::MiniRef<GstCaps>::adopt(gst_caps_make_writable(result.release()));
  if (gst_caps_get_size(result.get()) > 0) {
    gst_structure_set(gst_caps_get_structure(result.get(), 0), "profile-level-id", G_TYPE_STRING,
                      asked, nullptr);
  }
  // Returning HANDLED with a result set makes this the query's answer, and the capsfilter's normal
  // handling is skipped.
  gst_query_set_caps_result(query, result.get());
  return GST_PAD_PROBE_HANDLED;
}

// A force-key-unit request from the peer's RTP stack is answered by the publisher on the
// source encoder, not passed into the shared h264parse/appsrc.
GstPadProbeReturn catch_keyframe_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // Upstream events pass here on their way from the payloader side to the appsrc; only
  // force-key-unit events are taken.
  if (!gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  static_cast<Poster*>(data)->post(EventKind::KeyframeRequest);
  // The event is dropped by freeing it and clearing the probe data; HANDLED then stops it from
  // travelling further upstream.
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  return GST_PAD_PROBE_HANDLED;
}

void delete_string(gpointer data) {
  delete static_cast<std::string*>(data);
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  // A null candidate marks the end of gathering and is not posted.
  if (candidate == nullptr) return;
  // The poster builds the event; the m-line index and candidate text are added before it is
  // posted.
  Event event = static_cast<Poster*>(data)->event(EventKind::LocalCandidate);
  event.mline = mline;
  event.text = candidate;
  static_cast<Poster*>(data)->events.post(std::move(event));
}

// The connection-state and ice-connection-state notifications both map to the same StateChanged
// event, which carries no payload.
void on_state_notify(GObject*, GParamSpec*, gpointer data) {
  static_cast<Poster*>(data)->post(EventKind::StateChanged);
}

// The PromiseTarget stays alive until the promise is freed (see negotiation_promise). Only a
// REPLIED promise whose reply has an "offer" field yields an offer; gst_structure_get returns a
// copy, which the event's description takes over. Any other outcome posts NegotiationFailed
// carrying the stage text, for example "createOffer". The promise's own reference from
// finish_create ends here.
void on_offer_reply(GstPromise* promise, gpointer data) {
  const auto& target = *static_cast<PromiseTarget*>(data);
  GstWebRTCSessionDescription* offer = nullptr;
  const GstStructure* reply = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED
                                  ? gst_promise_get_reply(promise)
                                  : nullptr;
  if (reply != nullptr && gst_structure_has_field(reply, "offer")) {
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  }
  if (offer != nullptr) {
    Event event = target.poster.event(EventKind::Offer);
    event.description.reset(offer);
    target.poster.events.post(std::move(event));
  } else {
    target.poster.post_text(EventKind::NegotiationFailed, target.stage);
  }
  gst_promise_unref(promise);
}

// Data channel callbacks: whatever the viewer sends is spent from its budget.
void on_message_string(GstWebRTCDataChannel* channel, gchar* text, gpointer data) {
  const auto& target = *static_cast<DataPoster*>(data);
  // spend() runs first, so malformed messages also use up budget. Once spend() fails, nothing is
  // posted.
  if (!target.spend()) return;
  // A null text, or one that data_object refuses, is reported as DataRejected instead of a
  // message.
  auto object = text == nullptr ? std::nullopt : data_object(text);
  if (!object) {
    target.post(target.poster.event(EventKind::DataRejected));
    return;
  }
  gst::CString label;
  // The label is read on every message and freed by CString; it becomes the event text, so
  // messages can be told apart by lane.
  g_object_get(channel, "label", &label, nullptr);
  Event event = target.poster.event(EventKind::DataMessage);
  event.text = gst::to_string(label.get());
  event.payload = std::move(*object);
  target.post(std::move(event));
}

void on_message_data(GstWebRTCDataChannel*, GBytes*, gpointer data) {
  const auto& target = *static_cast<DataPoster*>(data);
  // Binary messages are never accepted. Each one spends budget and is reported as DataRejected for
  // as long as spend() succeeds.
  if (target.spend()) target.post(target.poster.event(EventKind::DataRejected));
}

void on_channel_state(GstWebRTCDataChannel*, gpointer data) {
  static_cast<Poster*>(data)->post(EventKind::StateChanged);
}

template <typename Handler, typename Target>
void connect(gpointer instance, const char* signal, Handler handler, const Target& target) {
  // Each connection gets its own heap copy of target, which Target::free releases when the handler
  // is disconnected or the instance is finalised. The caller's object can therefore go out of
  // scope right after connecting.
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new Target(target), Target::free,
                        GConnectFlags(0));
}

}  // namespace

// The target is moved to the heap, and the lambda frees it when the promise is destroyed, so
// on_reply can read it until the promise's last unref.
GstPromise* negotiation_promise(PromiseTarget target, void (*on_reply)(GstPromise*, gpointer)) {
  return gst_promise_new_with_change_func(
      on_reply, new PromiseTarget(std::move(target)),
      [](gpointer d) { delete static_cast<PromiseTarget*>(d); });
}

Result<Lane> Publisher::lane(Peer& peer, const std::string& label, bool ordered) {
  // The options structure is needed only for the emit and is freed right after it.
  GstStructure* options =
      gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, ordered, nullptr);
  GstWebRTCDataChannel* raw = nullptr;
  g_signal_emit_by_name(peer.rtc.get(), "create-data-channel", label.c_str(), options, &raw);
  gst_structure_free(options);
  // create-data-channel hands back a new reference or null; adopt takes that reference over.
  if (raw == nullptr) return std::unexpected("required WebRTC data channel could not be created");
  Lane made{setup_.clock(), gst::Ref<GstWebRTCDataChannel>::adopt(raw), 0, ordered};
  const Poster poster{events_, peer.client_id, peer.generation};
  // Each connect() call copies the poster or data poster again, so every signal handler owns its
  // own copy.
  const DataPoster data_poster{poster, peer.data};
  connect(raw, "on-message-string", on_message_string, data_poster);
  connect(raw, "on-message-data", on_message_data, data_poster);
  connect(raw, "on-open", on_channel_state, poster);
  connect(raw, "on-close", on_channel_state, poster);
  return made;
}

Result<Json> Publisher::finish_create(const Create& create) {
  // The warm-up thread is joined before any peer is built. Once it has been joined, later calls
  // find it no longer joinable and go straight on.
  if (dtls_warmup_.joinable()) dtls_warmup_.join();
  auto peer = std::make_unique<Peer>();
  peer->client_id = create.client_id;
  peer->generation = create.generation;
  peer->support_source = create.support_source;
  peer->whip = create.whip;
  peer->encoder = setup_.main_encoder;
  peer->fanout = setup_.main_fanout;
  peer->created_at = setup_.clock();
  // A support source replaces the main encoder and fanout, and an unknown key fails the request. A
  // non-WHIP viewer, when tiers are configured, uses max_tier's stream if that tier exists and
  // otherwise keeps the main one.
  if (create.support_source) {
    auto support = supports_.find(*create.support_source);
    if (support == supports_.end()) return std::unexpected("remote-support source unavailable");
    peer->encoder = gst::Ref<GstElement>::borrow(support->second->encoder());
    peer->fanout = support->second->fanout();
  } else if (!create.whip && !setup_.tiers.empty()) {
    // A tiered viewer starts on its maxTier's stream.
    peer->tier = create.max_tier;
    if (auto tier = setup_.tiers.find(create.max_tier); tier != setup_.tiers.end()) {
      peer->encoder = gst::Ref<GstElement>::borrow(tier->second->encoder());
      peer->fanout = tier->second->fanout();
    }
  }
  peer->tiering = TierState::starting(create.max_tier, peer->created_at);
  peer->sample_time = peer->created_at;
  // The byte counter is sampled now, so later samples count only bytes sent after the peer was
  // created.
  peer->sample_bytes = peer->fanout->bytes();

  // The caps are checked before remove(), so a source that is not ready refuses the request
  // without dropping a peer already connected under this client id.
  auto caps = peer->fanout->caps();
  if (!caps) return std::unexpected("encoded source is not ready");
  if (gst_caps_get_size(caps.get()) == 0) return std::unexpected("encoded caps empty");
  if (auto removed = remove(create.client_id, "replaced"); !removed) {
    return std::unexpected(removed.error());
  }
  if (auto built = build_peer(*peer, create, caps.get()); !built) {
    // The fanout subscription is undone only if build_peer got as far as creating the feed; the
    // bin is then stopped and removed. A teardown error is appended to the build error.
    if (peer->feed) peer->fanout->unsubscribe(peer->key());
    auto removed = gst::stop_and_remove(GST_BIN(setup_.pipeline.get()), {peer->bin.get()});
    if (!removed) {
      return std::unexpected(fmt::format("{}; its teardown: {}", built.error(), removed.error()));
    }
    return std::unexpected(built.error());
  }
  // The reference stays valid after the move because the Peer lives on the heap. The peer sits in
  // peers_ before create-offer is emitted, so it is already stored when the reply is posted.
  Peer& stored = *peer;
  peers_[create.client_id] = std::move(peer);
  GstPromise* promise = negotiation_promise(
      {Poster{events_, stored.client_id, stored.generation}, "createOffer", {}}, on_offer_reply);
  // The offer arrives asynchronously through on_offer_reply, and the request is answered as
  // accepted right away.
  g_signal_emit_by_name(stored.rtc.get(), "create-offer", nullptr, promise);
  return Json{{"accepted", true}};
}

Result<void> Publisher::add_support_audio(Peer& peer, const std::string& key) {
  auto support = supports_.find(key);
  if (support == supports_.end()) return std::unexpected("remote-support source unavailable");
  // The support's audio hub feeds a separate Opus branch in this peer. The branch is linked to a
  // new webrtcbin request pad and subscribed under the key client_id:generation, for example
  // "c7:2".
  const std::shared_ptr<audio::Audio>& hub = support->second->audio();
  if (!hub->caps()) return {};  // the camera has sent no audio (yet): video only
  auto bin = gst::parse_bin(kAudioBin, true);
  if (!bin) return std::unexpected(bin.error());
  auto opus = child(bin->get(), "opus");
  if (!opus || !GST_IS_APP_SRC(opus.get())) return std::unexpected("support Opus source missing");
  // The peer's bin takes its own reference; ours ends with `bin`.
  if (!gst_bin_add(GST_BIN(peer.bin.get()), bin->get())) {
    return std::unexpected("Failed to add element");
  }
  // Requesting sink_%u makes webrtcbin create a new pad with its own transceiver, which is then
  // set to send-only.
  auto sink = gst::Ref<GstPad>::adopt(gst_element_request_pad_simple(peer.rtc.get(), "sink_%u"));
  if (!sink) return std::unexpected("support audio transport pad missing");
  g_object_set(sink.get(), "msid", "native-support", nullptr);
  GstWebRTCRTPTransceiver* raw = nullptr;
  g_object_get(sink.get(), "transceiver", &raw, nullptr);
  auto transceiver = gst::Ref<GstWebRTCRTPTransceiver>::adopt(raw);
  if (transceiver) {
    g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 nullptr);
  }
  auto src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(bin->get(), "src"));
  if (!src) return std::unexpected("support audio output missing");
  if (const GstPadLinkReturn linked = gst_pad_link(src.get(), sink.get());
      linked != GST_PAD_LINK_OK) {
    return std::unexpected(
        fmt::format("support audio link refused: {}", gst_pad_link_get_name(linked)));
  }
  // The subscription takes the appsrc; peer.audio keeps the subscription for the peer.
  auto subscription =
      hub->subscribe(fmt::format("{}:{}", peer.client_id, peer.generation), std::move(opus));
  if (!subscription) return std::unexpected(subscription.error());
  peer.audio.emplace(std::move(*subscription));
  return {};
}

// The steps run in a set order. Caps and probes are set before the bin joins the pipeline, and
// signals are connected before its state is synced. Data channels are created after the sync, and
// the fanout subscription comes last, so frames reach only a fully built peer.
Result<void> Publisher::build_peer(Peer& peer, const Create& create, GstCaps* caps) {
  // The offered profile from the AVC configuration the encoder's stream carries.
  const GstBuffer* codec_data = nullptr;
  // codec_data holds the AVC decoder configuration record: byte 0 is the version, which must be 1,
  // and bytes 1 to 3 are the profile, the constraint flags and the level.
  const GValue* field = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
  if (field == nullptr || !GST_VALUE_HOLDS_BUFFER(field)) {
    return std::unexpected("encoded caps field `codec_data` missing or not a buffer");
  }
  codec_data = gst_value_get_buffer(field);
  std::array<uint8_t, 4> head{};
  {
    GstMapInfo map;
    if (!gst_buffer_map(const_cast<GstBuffer*>(codec_data), &map, GST_MAP_READ)) {
      return std::unexpected("Failed to map buffer readable");
    }
    const bool avc = map.size >= 4 && map.data[0] == 1;
    if (avc) std::copy_n(map.data, 4, head.begin());
    gst_buffer_unmap(const_cast<GstBuffer*>(codec_data), &map);
    if (!avc) return std::unexpected("expected AVC configuration for H.264 offer");
  }
  peer.profile_idc = head[1];
  peer.constraint = head[2];
  // Only the level byte can differ from the encoder's. Example: a record starting 01 64 00 1f
  // gives "64001f" for a plain viewer, "640028" when a Low tier exists and "640033" for WHIP. The
  // chosen level is kept in negotiated_level and, later, in the Feed.
  const uint8_t level = create.whip ? 0x33 : tiers_.contains(Tier::Low) ? 0x28 : head[3];
  peer.negotiated_level = level;
  const std::string profile_level_id = fmt::format("{:02x}{:02x}{:02x}", head[1], head[2], level);
  // One random SSRC goes into the offer caps and onto the payloader, so both name the same stream.
  const uint32_t ssrc = g_random_int();

  auto offer_caps = gst::MiniRef<GstCaps>::adopt(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
      "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, 96, "ssrc", G_TYPE_UINT, ssrc,
      "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING,
      profile_level_id.c_str(), nullptr));
  // Only non-WHIP offers advertise TWCC, and only the non-WHIP branch below attaches the matching
  // header extension to the payloader.
  if (!create.whip) {
    gst_caps_set_simple(offer_caps.get(), "extmap-1", G_TYPE_STRING, kTwccUri, nullptr);
  }

  auto bin = gst::parse_bin(kPeerBin, false);
  if (!bin) return std::unexpected(bin.error());
  peer.bin = std::move(*bin);
  gst_object_set_name(GST_OBJECT(peer.bin.get()),
                      fmt::format("remote_peer_{}", ++peer_counter_).c_str());
  peer.rtc = child(peer.bin.get(), "rtc");
  if (!peer.rtc || !gst::made_by(peer.rtc.get(), "webrtcbin")) {
    return std::unexpected("WebRTC transport bin missing");
  }
  gst::disable_upnp(peer.rtc.get());
  peer.transport = observe_transport(peer.rtc.get());
  // The same failure flag is handed to the pacer and, later, to the Feed.
  peer.failed = std::make_shared<std::atomic<bool>>(false);
  auto pay = child(peer.bin.get(), "pay");
  auto rtp = child(peer.bin.get(), "rtp");
  if (!pay || !rtp) return std::unexpected("peer payloader missing");

  if (!create.whip) {
    // The pacer gets the peer encoder's rate, plus a ceiling taken from the High tier's encoder
    // when that tier exists and from the same source rate otherwise.
    const uint32_t source_bps = encoder_rate(peer.encoder.get(), setup_.media_path);
    auto high = setup_.tiers.find(Tier::High);
    const uint32_t ceiling_bps = high == setup_.tiers.end()
                                     ? source_bps
                                     : encoder_rate(high->second->encoder(), setup_.media_path);
    auto pacer = Pacer::create(source_bps, ceiling_bps, peer.failed);
    if (!pacer) return std::unexpected(pacer.error());
    peer.pacer = std::move(*pacer);
    // The pacer becomes webrtcbin's aux sender before the RTX guard is attached to the same
    // webrtcbin. A guard failure ends the build.
    peer.pacer->connect_aux_sender(peer.rtc.get());
    auto extension =
        gst::Ref<GstRTPHeaderExtension>::adopt(gst_rtp_header_extension_create_from_uri(kTwccUri));
    if (!extension) return std::unexpected("required RTP TWCC header extension missing");
    gst_rtp_header_extension_set_id(extension.get(), 1);
    g_signal_emit_by_name(pay.get(), "add-extension", extension.get());
    if (auto guarded = peer.pacer->attach_rtx_guard(peer.rtc.get()); !guarded) return guarded;
  } else {
    GstObject* agent = nullptr;
    // ice-agent returns a new reference, hence adopt. Binding the loopback address is required for
    // WHIP; a second local address is bound only when one is given and differs from loopback. TCP
    // candidates are then turned off.
    g_object_get(peer.rtc.get(), "ice-agent", &agent, nullptr);
    auto ice = gst::Ref<GstObject>::adopt(agent);
    gboolean bound = FALSE;
    if (ice) g_signal_emit_by_name(ice.get(), "add-local-ip-address", "127.0.0.1", &bound);
    if (!bound)
      return std::unexpected("native WHIP could not bind the required loopback ICE address");
    // A relay that gathers no loopback candidate reaches the peer on this address instead.
    if (create.local_address && *create.local_address != "127.0.0.1") {
      g_signal_emit_by_name(ice.get(), "add-local-ip-address", create.local_address->c_str(),
                            &bound);
      if (!bound) {
        return std::unexpected(fmt::format("native WHIP could not bind the local ICE address {}",
                                           *create.local_address));
      }
    }
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
  }

  peer.frames = child(peer.bin.get(), "frames");
  if (!peer.frames || !GST_IS_APP_SRC(peer.frames.get()))
    return std::unexpected("peer appsrc missing");
  // The appsrc announces the encoder's caps unchanged. The probes below alter only what leaves the
  // payloader and what the capsfilter answers.
  gst_app_src_set_caps(GST_APP_SRC(peer.frames.get()), caps);
  g_object_set(pay.get(), "ssrc", ssrc, nullptr);
  auto pay_src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(pay.get(), "src"));
  // The probe owns this string copy, and delete_string frees it when the probe is removed.
  gst_pad_add_probe(pay_src.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, rewrite_caps_event,
                    new std::string(profile_level_id), delete_string);
  // The capsfilter receives the offer caps without profile-level-id, so the encoder's own id does
  // not block it. Agreement on the level is handled by answer_caps_query on the capsfilter's sink.
  auto filter_caps = gst::MiniRef<GstCaps>::adopt(gst_caps_copy(offer_caps.get()));
  gst_structure_remove_field(gst_caps_get_structure(filter_caps.get(), 0), "profile-level-id");
  g_object_set(rtp.get(), "caps", filter_caps.get(), nullptr);
  auto rtp_sink = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(rtp.get(), "sink"));
  gst_pad_add_probe(rtp_sink.get(), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answer_caps_query,
                    new std::string(profile_level_id), delete_string);

  GstWebRTCRTPTransceiver* raw_transceiver = nullptr;
  // Index 0 is the transceiver behind sink_0, which was linked when the launch description was
  // parsed. The support audio transceiver is requested later, in add_support_audio.
  g_signal_emit_by_name(peer.rtc.get(), "get-transceiver", 0, &raw_transceiver);
  auto transceiver = gst::Ref<GstWebRTCRTPTransceiver>::adopt(raw_transceiver);
  if (!transceiver) return std::unexpected("peer video transceiver absent");
  auto sink_0 = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(peer.rtc.get(), "sink_0"));
  if (!sink_0) return std::unexpected("peer RTP sink absent");
  g_object_set(sink_0.get(), "msid", "native-composed", nullptr);
  // do-nack makes webrtcbin create the rtprtxsend whose pending-work extension check_rtx_extension
  // requires at start-up.
  g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "codec-preferences", offer_caps.get(), "do-nack", TRUE, nullptr);

  if (create.support_source) {
    if (auto audio = add_support_audio(peer, *create.support_source); !audio) return audio;
  }

  if (create.stun_server)
    g_object_set(peer.rtc.get(), "stun-server", create.stun_server->c_str(), nullptr);
  // STUN is optional. A relay-only peer with no TURN server is refused; otherwise every supplied
  // TURN server is added, and one rejection fails the whole build.
  if (!create.relay_only || !create.turn_servers.empty()) {
    for (const std::string& server : create.turn_servers) {
      gboolean added = FALSE;
      g_signal_emit_by_name(peer.rtc.get(), "add-turn-server", server.c_str(), &added);
      if (!added) return std::unexpected("supplied TURN server was rejected");
    }
  } else {
    return std::unexpected("relay-only peer requires supplied TURN servers");
  }
  // The relay policy is set only after all TURN servers were accepted.
  if (create.relay_only) {
    g_object_set(peer.rtc.get(), "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY,
                 nullptr);
  }

  // Each probe and signal gets its own copy of this Poster, so all of them post under this client
  // id and generation.
  const Poster poster{events_, peer.client_id, peer.generation};
  auto frames_src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(peer.frames.get(), "src"));
  gst_pad_add_probe(frames_src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, catch_keyframe_request,
                    new Poster(poster), Poster::free_data);
  connect(peer.rtc.get(), "on-ice-candidate", on_ice_candidate, poster);
  connect(peer.rtc.get(), "notify::connection-state", on_state_notify, poster);
  connect(peer.rtc.get(), "notify::ice-connection-state", on_state_notify, poster);

  // Once gst_bin_add succeeds, the pipeline holds the bin. Failures from here on are cleaned up by
  // finish_create through stop_and_remove.
  if (!gst_bin_add(GST_BIN(setup_.pipeline.get()), peer.bin.get())) {
    return std::unexpected("Failed to add element");
  }
  if (!gst_element_sync_state_with_parent(peer.bin.get())) {
    return std::unexpected("Failed to sync state with parent");
  }
  // WHIP peers get no data channels. Other peers always get the unordered primary lane, and an
  // ordered input lane as well when ordered_input is set.
  if (!create.whip) {
    auto primary = lane(peer, std::string(kPrimaryLane), false);
    if (!primary) return std::unexpected(primary.error());
    peer.lanes.emplace(kPrimaryLane, std::move(*primary));
    if (create.ordered_input) {
      auto input = lane(peer, std::string(kInputLane), true);
      if (!input) return std::unexpected(input.error());
      peer.lanes.emplace(kInputLane, std::move(*input));
    }
  }
  // The Feed gets the appsrc, the shared failure flag and the negotiated level. Subscribing it
  // under peer.key() is the step finish_create undoes if the build fails.
  peer.feed = std::make_shared<Feed>();
  peer.feed->appsrc = peer.frames;
  peer.feed->failed = peer.failed;
  peer.feed->level.store(level);
  peer.fanout->subscribe(peer.key(), peer.feed);
  return {};
}

}  // namespace publish
