// What the parent learns about a peer: the peerState report and the encoder census.
#include <gst/app/gstappsrc.h>
#include <gst/video/gstvideoencoder.h>
#include <gst/webrtc/webrtc.h>

#include <fmt/format.h>

#include <cctype>

#include "gst/element.hpp"
#include "gst/factory.hpp"
#include "media/media_path.hpp"
#include "publish/codec.hpp"
#include "publish/publisher.hpp"

namespace publish {

namespace {

// Looks up the registered nickname of `value` in enum `type` and returns an empty string when the
// value has none. Referencing the class around the lookup creates it if it does not exist yet; the
// nick is copied into the string before the unref.
std::string enum_nick(GType type, int value) {
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  GEnumValue* entry = g_enum_get_value(klass, value);
  std::string nick = entry != nullptr ? entry->value_nick : "";
  g_type_class_unref(klass);
  return nick;
}

// A data channel's ready state; a channel that has not started connecting yet reads 0.
std::string_view channel_state(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return "open";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return "closing";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return "closed";
    default:
      return "connecting";
  }
}

// The cast to unsigned char matters: std::tolower with a negative char value (bytes above 127 on
// signed-char platforms) is undefined.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads any numeric property as JSON and returns null when the object has no property of that
// name. Booleans stay booleans. Every other type goes through a GValue transform to uint64, and
// types with no such transform also give null. For example, a uint "bitrate" of 4000 reads as
// 4000.
Json number_property(GObject* object, const char* name) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
  if (spec == nullptr) return nullptr;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(object, name, &value);
  Json result = nullptr;
  GValue wide = G_VALUE_INIT;
  g_value_init(&wide, G_TYPE_UINT64);
  if (G_VALUE_TYPE(&value) == G_TYPE_BOOLEAN) {
    result = static_cast<bool>(g_value_get_boolean(&value));
  } else if (g_value_transform(&value, &wide)) {
    result = g_value_get_uint64(&wide);
  }
  g_value_unset(&wide);
  g_value_unset(&value);
  return result;
}

// The first element of `factory` inside `bin`, or null.
gst::Ref<GstElement> first_of(GstElement* bin, const char* factory) {
  // Walks the bin and its nested bins, stopping at the first match. A resync restarts the walk
  // after a concurrent change to the bin. Done or an iterator error ends it, leaving the result
  // null.
  gst::Ref<GstElement> found;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done && !found) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (gst::made_by(element, factory)) found = gst::Ref<GstElement>::borrow(element);
        // Releases the item's reference before the iterator reuses the GValue for the next
        // element.
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// The encoder property that holds its buffer size on each media path. The other paths have none,
// so both VBV fields of the report read null there.
std::optional<std::string_view> buffer_size_property(scene::MediaPath path) {
  switch (path) {
    case scene::MediaPath::NvidiaGl:
      return "vbv-buffer-size";
    case scene::MediaPath::VaGl:
    case scene::MediaPath::IntelVaGl:
      return "cpb-size";
    default:
      return std::nullopt;
  }
}

// Reports the DTLS encoder found anywhere in the peer's bin, or null when there is none.
// "connection-state" is read through a generic GValue and serialized to text only when the element
// has that property; otherwise connectionState stays null.
Json dtls_state(GstElement* bin) {
  auto dtls = first_of(bin, "dtlssrtpenc");
  if (!dtls) return nullptr;
  gboolean client = FALSE;
  g_object_get(dtls.get(), "is-client", &client, nullptr);
  Json connection = nullptr;
  if (GParamSpec* spec = gst::find_property(dtls.get(), "connection-state")) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    g_object_get_property(G_OBJECT(dtls.get()), "connection-state", &value);
    gst::CString text(gst_value_serialize(&value));
    if (text) connection = text.get();
    g_value_unset(&value);
  }
  return {{"client", static_cast<bool>(client)},
          {"elementState", lower(gst_element_state_get_name(GST_STATE(dtls.get())))},
          {"stateLocked", static_cast<bool>(gst_element_is_locked_state(dtls.get()))},
          {"connectionState", std::move(connection)}};
}

// Null when no upgrade trial runs. elapsedMs stays null until the trial has a start time, then
// counts milliseconds from that start to `now`.
Json upgrade_trial(const TierState& state, TimePoint now) {
  if (!state.trial) return nullptr;
  return Json{
      {"target", tier_name(state.trial->target)},
      {"fallback", tier_name(state.trial->fallback)},
      {"elapsedMs",
       state.trial->started
           ? Json(std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.trial->started)
                      .count())
           : Json(nullptr)}};
}

}  // namespace

// Sends the parent a full peerState snapshot of `peer`.
void Publisher::state(const Peer& peer) {
  emit(peer, "peerState", peer_state(peer));
}

// Builds the peerState report from live element properties, read at the moment of the call, plus
// the peer's own counters and tier state. `now` is read once, so pacing, the trial and the upgrade
// delay are all measured against the same instant.
Json Publisher::peer_state(const Peer& peer) const {
  const TimePoint now = setup_.clock();
  GstWebRTCPeerConnectionState connection = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(peer.rtc.get(), "connection-state", &connection, "ice-connection-state", &ice,
               nullptr);
  // Pacing is null for a peer without a Pacer, and only a pacer's object gets the mayStepDown
  // flag.
  Json pacing = peer.pacer ? peer.pacer->state(peer.rtc.get(), now) : Json(nullptr);
  // Whether an overflow moves the peer down rather than removing it.
  if (peer.pacer) pacing["mayStepDown"] = has_lower_tier(peer);
  Json lanes = Json::object();
  for (const auto& [label, lane] : peer.lanes) {
    GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    guint64 buffered = 0;
    g_object_get(lane.channel.get(), "ready-state", &ready, "buffered-amount", &buffered, nullptr);
    lanes[label] = {{"state", channel_state(ready)},
                    {"ordered", lane.ordered},
                    {"bufferedAmount", buffered},
                    {"retries", lane.reopens}};
  }
  // Width, height and encoded level come from the first structure of the caps set on the peer's
  // frame source. They stay null while no caps are set or a field is absent.
  Json width = nullptr, height = nullptr, encoded_level = nullptr;
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_app_src_get_caps(GST_APP_SRC(peer.frames.get())));
  if (caps && gst_caps_get_size(caps.get()) > 0) {
    const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
    int value = 0;
    if (gst_structure_get_int(structure, "width", &value)) width = value;
    if (gst_structure_get_int(structure, "height", &value)) height = value;
    if (auto profile = avc_profile(caps.get())) encoded_level = profile->level;
  }
  GstElement* encoder = peer.encoder.get();
  const auto buffer_size = buffer_size_property(setup_.media_path);
  // Stays null on media paths without a buffer-size property, or when the encoder lacks the
  // property.
  Json vbv_kbits = buffer_size ? number_property(G_OBJECT(encoder), buffer_size->data()) : nullptr;
  Json vbv_bits = nullptr;
  // The kbit-to-bit factor differs by path. For example, 2000 kbits becomes 2,048,000 bits on
  // NvidiaGl and 2,000,000 bits on the VA paths.
  if (vbv_kbits.is_number_unsigned()) {
    vbv_bits = vbv_kbits.get<uint64_t>() *
               (setup_.media_path == scene::MediaPath::NvidiaGl ? 1024u : 1000u);
  }
  const Json bitrate = number_property(G_OBJECT(encoder), "bitrate");
  // Scales the encoder's bitrate property by the path's unit in 128-bit arithmetic and clamps the
  // product to 4294967295, so a large product cannot wrap. For example, 5000 with a unit of 1000
  // gives 5,000,000. A missing or non-numeric bitrate reports 0.
  const uint64_t target =
      bitrate.is_number_unsigned()
          ? std::min<unsigned __int128>(static_cast<unsigned __int128>(bitrate.get<uint64_t>()) *
                                            media::bitrate_unit(setup_.media_path),
                                        4294967295u)
          : 0;
  const std::string factory = gst::factory_name(encoder);
  Json rtx = nullptr;
  // The retransmission block is null when the peer's bin has no rtprtxsend. Inside it, each
  // counter is null on its own when the sender lacks that property.
  if (auto sender = first_of(peer.bin.get(), "rtprtxsend")) {
    GObject* object = G_OBJECT(sender.get());
    rtx = {{"requests", number_property(object, "num-rtx-requests")},
           {"packets", number_property(object, "num-rtx-packets")},
           {"maxQueuePackets", number_property(object, "max-size-packets")},
           {"maxQueueTimeMs", number_property(object, "max-size-time")},
           {"maxPendingBytes", number_property(object, "max-pending-bytes")},
           {"pendingBytes", number_property(object, "pending-bytes")},
           {"peakPendingBytes", number_property(object, "peak-pending-bytes")},
           {"pendingQueueOverflowed", number_property(object, "pending-queue-overflowed")}};
  }
  // Buffers currently waiting in the peer's frame source.
  guint64 queued = 0;
  g_object_get(peer.frames.get(), "current-level-buffers", &queued, nullptr);
  return {
      {"connectionState", enum_nick(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE, connection)},
      {"iceConnectionState", enum_nick(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE, ice)},
      {"lanes", std::move(lanes)},
      {"dtls", dtls_state(peer.bin.get())},
      {"transportPackets", peer.transport->to_json()},
      {"width", width},
      {"height", height},
      {"tier", peer.tier ? Json(tier_name(*peer.tier)) : Json(nullptr)},
      {"preparingTier",
       peer.tiering.preparing ? Json(tier_name(peer.tiering.preparing->tier)) : Json(nullptr)},
      {"upgradeTrial", upgrade_trial(peer.tiering, now)},
      {"nextUpgradeDelayMs", peer.tiering.next_upgrade_at > now
                                 ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                       peer.tiering.next_upgrade_at - now)
                                       .count()
                                 : 0},
      {"vbvBufferKbits", vbv_kbits},
      {"vbvBufferBits", vbv_bits},
      {"maximumEncodedFrameBytes", peer.fanout->max_frame_bytes()},
      {"encoderMaximumFrameBits", setup_.media_path == scene::MediaPath::IntelVaGl
                                      ? number_property(G_OBJECT(encoder), "max-frame-size")
                                      : Json(nullptr)},
      {"encodedBitrate", peer.encoded_bitrate ? Json(*peer.encoded_bitrate) : Json(nullptr)},
      {"targetBitrate", target},
      {"encoderImplementation", factory.empty() ? Json(nullptr) : Json(factory)},
      {"encodedFramesSubmitted", peer.feed->submitted.load()},
      {"framesSkipped", peer.feed->skipped.load()},
      {"dataDropped", peer.data->dropped.load()},
      {"queueBuffers", queued},
      {"pacing", pacing},
      {"rtx", std::move(rtx)},
      {"encoderKeyframes", peer.fanout->keyframes()},
      {"keyframeRequestAttempts", peer.fanout->keyframe_requests.load()},
      {"negotiatedLevel", peer.negotiated_level},
      {"encodedLevel", encoded_level},
  };
}

namespace {

// Renders a flow return as Ok(...) or Err(...) text. Every value at or below GST_FLOW_CUSTOM_ERROR
// collapses to CustomError. Values outside the named cases and above that bound print their
// number, so a flow of 100 reads "Ok(100)".
std::string flow_text(GstFlowReturn flow) {
  switch (flow) {
    case GST_FLOW_OK:
      return "Ok(Ok)";
    case GST_FLOW_NOT_LINKED:
      return "Err(NotLinked)";
    case GST_FLOW_FLUSHING:
      return "Err(Flushing)";
    case GST_FLOW_EOS:
      return "Err(Eos)";
    case GST_FLOW_NOT_NEGOTIATED:
      return "Err(NotNegotiated)";
    case GST_FLOW_NOT_SUPPORTED:
      return "Err(NotSupported)";
    case GST_FLOW_ERROR:
      return "Err(Error)";
    default:
      return flow <= GST_FLOW_CUSTOM_ERROR ? "Err(CustomError)" : fmt::format("Ok({})", int(flow));
  }
}

}  // namespace

// Counts the video encoders that are PLAYING anywhere in the pipeline, then adds the main frame
// source's last flow result, the running time and the playing remote tiers. Unlike first_of, this
// walk does not resync: the census completes only on a clean DONE.
Result<Json> Publisher::census(const Peer& peer) const {
  GstElement* pipeline = setup_.pipeline.get();
  std::vector<gst::Ref<GstElement>> active;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  bool complete = false;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (GST_IS_VIDEO_ENCODER(element) && GST_STATE(element) == GST_STATE_PLAYING) {
          active.push_back(gst::Ref<GstElement>::borrow(element));
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_DONE:
        complete = true;
        done = true;
        break;
      default:
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  // A resync or iterator error leaves `active` partial, so the census fails rather than report a
  // wrong encoder count.
  if (!complete) return std::unexpected("pipeline encoder census could not complete");
  // gst_bin_get_by_name returns a new reference, which adopt takes over. A missing "main_frames"
  // source or src pad fails the whole census.
  auto frames = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "main_frames"));
  if (!frames) return std::unexpected("main frame source missing");
  auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(frames.get(), "src"));
  if (!pad) return std::unexpected("main frame source pad missing");
  Json paths = Json::array();
  for (const auto& element : active) {
    gst::CString path(gst_object_get_path_string(GST_OBJECT(element.get())));
    paths.push_back(gst::to_string(path.get()));
  }
  // Before the pipeline has a running time this is GST_CLOCK_TIME_NONE, and atMs reads null.
  const GstClockTime running = gst_element_get_current_running_time(pipeline);
  Json tiers = Json::array();
  // Only remote tiers whose encoder is PLAYING are listed, with the frame count from their fanout
  // and the encoder's element name.
  for (const auto& [tier, remote] : setup_.tiers) {
    if (GST_STATE(remote->encoder()) != GST_STATE_PLAYING) continue;
    tiers.push_back({{"tier", tier_name(tier)},
                     {"frames", remote->fanout()->frames()},
                     {"name", gst::to_string(GST_OBJECT_NAME(remote->encoder()))}});
  }
  return Json{
      {"mainSourceFlow", flow_text(gst_pad_get_last_flow_return(pad.get()))},
      {"atMs", GST_CLOCK_TIME_IS_VALID(running) ? Json(running / GST_MSECOND) : Json(nullptr)},
      {"frames", peer.fanout->frames()},
      {"keyframes", peer.fanout->keyframes()},
      {"keyframeRequestAttempts", peer.fanout->keyframe_requests.load()},
      {"encoderFactory", media::encoder_element(setup_.media_path)},
      {"activeEncoders", active.size()},
      {"encoderElements", std::move(paths)},
      {"activeRemoteTiers", std::move(tiers)},
  };
}

}  // namespace publish
