// The "rtprtxsend" element: forwards RTP unchanged, keeps a bounded history per media SSRC
// and answers upstream retransmission requests with RFC 4588 packets that its own
// streaming task sends. Retransmissions waiting for that task are counted in bytes and
// bounded by "max-pending-bytes"; one that does not fit is dropped and reported through
// the "pending-queue-overflow" signal.
#include "rtxsend/element.hpp"

#include <gst/rtp/rtp.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "rtxsend/packet.hpp"
#include "rtxsend/pending.hpp"
#include "rtxsend/streams.hpp"

GST_DEBUG_CATEGORY_STATIC(rsrtp_rtx_send_debug);
#define GST_CAT_DEFAULT rsrtp_rtx_send_debug

namespace {

using rsrtp::rtx::BufferRef;
using rsrtp::rtx::PendingQueue;
using rsrtp::rtx::Streams;

constexpr guint kDefaultMaxSizePackets = 100;
// Upper bound of the "max-size-packets" property's range.
constexpr guint kMaxSizePacketsLimit = 32767;

// Header extensions added with "add-extension", each holding a reference.
class Extensions {
 public:
  // Drops the references still held, so finalize needs no separate cleanup.
  ~Extensions() { clear(); }
  // Takes a reference of its own; the caller keeps its reference. Adding the same extension twice
  // keeps two entries.
  void add(GstRTPHeaderExtension* extension) {
    std::lock_guard lock(mutex_);
    list_.push_back(GST_RTP_HEADER_EXTENSION(gst_object_ref(extension)));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    for (auto* extension : list_) gst_object_unref(extension);
    list_.clear();
  }
  // A referenced copy of the list, for building a packet without holding the lock.
  std::vector<GstRTPHeaderExtension*> snapshot() const {
    std::lock_guard lock(mutex_);
    // Every pointer in the copy carries its own reference, which the caller must drop, as
    // retransmit does right after building the packet.
    std::vector<GstRTPHeaderExtension*> copy;
    for (auto* extension : list_)
      copy.push_back(GST_RTP_HEADER_EXTENSION(gst_object_ref(extension)));
    return copy;
  }

 private:
  // Mutable so that the const snapshot can lock.
  mutable std::mutex mutex_;
  std::vector<GstRTPHeaderExtension*> list_;
};

// State shared by the sink streaming thread (remember), the thread sending requests upstream
// (retransmit), the src pad task and the application. The limits and counters are atomics, so each
// buffer and request reads them without a lock.
struct Sender {
  Streams streams;
  PendingQueue pending;
  Extensions extensions;
  std::atomic<guint> max_size_time{0};
  std::atomic<guint> max_size_packets{kDefaultMaxSizePackets};
  std::atomic<guint> max_pending_bytes{0};
  std::atomic<guint> num_rtx_requests{0};
  std::atomic<guint> num_rtx_packets{0};
};

// "ssrc-map" is write-only, so get_property has no case for PROP_SSRC_MAP.
enum {
  PROP_0,
  PROP_PAYLOAD_TYPE_MAP,
  PROP_SSRC_MAP,
  PROP_CLOCK_RATE_MAP,
  PROP_MAX_SIZE_TIME,
  PROP_MAX_SIZE_PACKETS,
  PROP_NUM_RTX_REQUESTS,
  PROP_NUM_RTX_PACKETS,
  PROP_MAX_PENDING_BYTES,
  PROP_PENDING_BYTES,
  PROP_PEAK_PENDING_BYTES,
  PROP_PENDING_QUEUE_OVERFLOWED,
};

enum { SIGNAL_PENDING_QUEUE_OVERFLOW, SIGNAL_ADD_EXTENSION, SIGNAL_CLEAR_EXTENSIONS, SIGNAL_LAST };
guint signals[SIGNAL_LAST];

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                             GST_STATIC_CAPS("application/x-rtp"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                            GST_STATIC_CAPS("application/x-rtp"));

// Clamps a 64-bit byte count to the guint range of the properties. For example, 5000000000 reads
// as 4294967295, while 4096 stays 4096.
guint saturated(uint64_t value) {
  return static_cast<guint>(std::min<uint64_t>(value, std::numeric_limits<guint>::max()));
}

}  // namespace

struct _RsrtpRtxSend {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* srcpad;
  Sender* sender;
};

G_DEFINE_TYPE(RsrtpRtxSend, rsrtp_rtx_send, GST_TYPE_ELEMENT)

namespace {

// Limits for a single remember call, in the order {packets, time}. The two atomics are loaded one
// after the other.
rsrtp::rtx::Limits limits(const Sender& sender) {
  return {sender.max_size_packets.load(), sender.max_size_time.load()};
}

// ---- media path (sink pad streaming thread) ----

GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  auto* self = RSRTP_RTX_SEND(parent);
  // The history is updated before the push because gst_pad_push takes the caller's reference, so
  // the buffer must not be used after it.
  self->sender->streams.remember(buffer, limits(*self->sender));
  return gst_pad_push(self->srcpad, buffer);
}

// Each buffer of the list is remembered, then the list goes downstream whole. Ownership of the
// list passes to gst_pad_push_list.
GstFlowReturn chain_list(GstPad*, GstObject* parent, GstBufferList* list) {
  auto* self = RSRTP_RTX_SEND(parent);
  const guint length = gst_buffer_list_length(list);
  for (guint i = 0; i < length; ++i) {
    self->sender->streams.remember(gst_buffer_list_get(list, i), limits(*self->sender));
  }
  return gst_pad_push_list(self->srcpad, list);
}

// Records the clock rate of the caps' first structure for its payload type. A payload outside
// 0..127, a clock rate that is not positive, or a missing field leaves nothing recorded. For
// example, payload 96 with clock-rate 90000 records 90000 for type 96.
void caps_clock_rate(Sender& sender, GstEvent* event) {
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const GstStructure* structure = caps ? gst_caps_get_structure(caps, 0) : nullptr;
  gint payload = 0;
  gint clock_rate = 0;
  if (structure && gst_structure_get_int(structure, "payload", &payload) &&
      gst_structure_get_int(structure, "clock-rate", &clock_rate) && payload >= 0 &&
      payload < 128 && clock_rate > 0) {
    sender.streams.set_caps_clock_rate(static_cast<uint8_t>(payload),
                                       static_cast<uint32_t>(clock_rate));
  }
}

void task_loop(gpointer data);

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = RSRTP_RTX_SEND(parent);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS:
      // The caps event is not consumed; the break leads on to the default forwarding below.
      caps_clock_rate(*self->sender, event);
      break;
    case GST_EVENT_FLUSH_START: {
      // Downstream unblocks first, so that a push in flight returns and the task can stop.
      const gboolean forwarded = gst_pad_event_default(pad, parent, event);
      // Once the flush has been forwarded, the pending queue is set flushing and the task is
      // paused.
      self->sender->pending.set_flushing(true);
      gst_pad_pause_task(self->srcpad);
      return forwarded;
    }
    case GST_EVENT_FLUSH_STOP: {
      // Forwarded first, then the queue accepts retransmissions again and the task restarts.
      const gboolean forwarded = gst_pad_event_default(pad, parent, event);
      self->sender->pending.set_flushing(false);
      gst_pad_start_task(self->srcpad, task_loop, self, nullptr);
      return forwarded;
    }
    default:
      break;
  }
  return gst_pad_event_default(pad, parent, event);
}

// ---- retransmission path ----

// Builds and queues the retransmission of one requested packet. Runs on the thread that
// sent the request upstream and never waits for the task.
void retransmit(RsrtpRtxSend* self, guint ssrc, guint seqnum) {
  Sender& sender = *self->sender;
  // The sequence number is cut to 16 bits, so a request for 65537 looks up packet 1.
  auto request = sender.streams.take(ssrc, static_cast<uint16_t>(seqnum));
  if (!request) {
    GST_LOG_OBJECT(self, "packet %u of SSRC %08x is no longer kept", seqnum, ssrc);
    return;
  }
  // Building on a snapshot keeps the extensions lock out of packet construction, and the
  // snapshot's references are dropped right after.
  auto extensions = sender.extensions.snapshot();
  auto packet = rsrtp::rtx::make_retransmission(
      request->original.get(), {request->payload_type, request->ssrc, request->seqnum}, extensions);
  for (auto* extension : extensions) gst_object_unref(extension);
  // Every outcome that does not queue a packet hands the taken request back to streams through
  // give_back.
  if (!packet) {
    sender.streams.give_back(*request);
    return;
  }
  // The limit is read at each offer, so a change to "max-pending-bytes" applies to the next
  // request.
  switch (sender.pending.offer(std::move(packet), sender.max_pending_bytes.load())) {
    case PendingQueue::Offer::Queued:
      return;
    case PendingQueue::Offer::Flushing:
      sender.streams.give_back(*request);
      return;
    case PendingQueue::Offer::Overflow:
      sender.streams.give_back(*request);
      GST_DEBUG_OBJECT(self, "retransmission of packet %u dropped: pending bytes at the limit",
                       seqnum);
      // Emitted on the requesting thread after give_back, with none of this function's state
      // locked.
      g_signal_emit(self, signals[SIGNAL_PENDING_QUEUE_OVERFLOW], 0);
      return;
  }
}

// Requests without "seqnum" or "ssrc" go on upstream unchanged. num_rtx_requests is incremented
// before the target check, so it also counts requests for foreign and retransmission SSRCs.
gboolean handle_request(RsrtpRtxSend* self, GstPad* pad, GstEvent* event) {
  const GstStructure* structure = gst_event_get_structure(event);
  guint seqnum = 0;
  guint ssrc = 0;
  if (!gst_structure_get_uint(structure, "seqnum", &seqnum) ||
      !gst_structure_get_uint(structure, "ssrc", &ssrc)) {
    // The default handler on the src pad passes the event upstream through the sink pad.
    return gst_pad_event_default(pad, GST_OBJECT(self), event);
  }
  self->sender->num_rtx_requests.fetch_add(1);
  switch (self->sender->streams.target(ssrc)) {
    case Streams::Target::Foreign:
      // Another sender upstream may own this SSRC.
      return gst_pad_event_default(pad, GST_OBJECT(self), event);
    case Streams::Target::Retransmission:
      break;  // retransmissions are not retransmitted again
    case Streams::Target::Media:
      retransmit(self, ssrc, seqnum);
      break;
  }
  // Requests for this element's SSRCs are consumed, whether retransmitted or not, so nothing
  // further upstream sees them.
  gst_event_unref(event);
  return TRUE;
}

// A collision is consumed only when streams.collision reports it handled the SSRC. Otherwise, or
// when "ssrc" is missing, the event goes on upstream.
gboolean handle_collision(RsrtpRtxSend* self, GstPad* pad, GstEvent* event) {
  guint ssrc = 0;
  if (gst_structure_get_uint(gst_event_get_structure(event), "ssrc", &ssrc) &&
      self->sender->streams.collision(ssrc)) {
    gst_event_unref(event);
    return TRUE;
  }
  return gst_pad_event_default(pad, GST_OBJECT(self), event);
}

gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = RSRTP_RTX_SEND(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
    const GstStructure* structure = gst_event_get_structure(event);
    if (gst_structure_has_name(structure, "GstRTPRetransmissionRequest"))
      return handle_request(self, pad, event);
    if (gst_structure_has_name(structure, "GstRTPCollision"))
      return handle_collision(self, pad, event);
  }
  return gst_pad_event_default(pad, parent, event);
}

// One packet per iteration. When next() yields none, the task pauses itself; only FLUSH_STOP or
// activation of the src pad starts it again.
void task_loop(gpointer data) {
  auto* self = RSRTP_RTX_SEND(data);
  Sender& sender = *self->sender;
  BufferRef packet = sender.pending.next();
  if (!packet) {
    gst_pad_pause_task(self->srcpad);
    return;
  }
  // release hands the reference to gst_pad_push. sent() follows every push, whatever the result.
  const GstFlowReturn result = gst_pad_push(self->srcpad, packet.release());
  sender.pending.sent();
  // A failed push is only logged and does not stop the task. num_rtx_packets counts only
  // GST_FLOW_OK.
  if (result == GST_FLOW_OK) {
    sender.num_rtx_packets.fetch_add(1);
  } else {
    GST_DEBUG_OBJECT(self, "retransmission not sent: %s", gst_flow_get_name(result));
  }
}

// Only push mode is supported. On activation, flushing is cleared before the task starts. On
// deactivation, flushing is set before gst_pad_stop_task, which waits for the task to finish, so
// that offers made meanwhile come back as Flushing.
gboolean src_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
  auto* self = RSRTP_RTX_SEND(parent);
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  if (active) {
    self->sender->pending.set_flushing(false);
    return gst_pad_start_task(pad, task_loop, self, nullptr);
  }
  self->sender->pending.set_flushing(true);
  return gst_pad_stop_task(pad);
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  auto* self = RSRTP_RTX_SEND(element);
  // A new run starts with an empty history, fresh peak and overflow marks and zeroed counters,
  // matching the "since the element started" wording of those properties.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    self->sender->streams.clear();
    self->sender->pending.reset_marks();
    self->sender->num_rtx_requests = 0;
    self->sender->num_rtx_packets = 0;
  }
  const auto result =
      GST_ELEMENT_CLASS(rsrtp_rtx_send_parent_class)->change_state(element, transition);
  // Cleared again after the parent has deactivated the pads in PAUSED_TO_READY, when chain can no
  // longer add to the history.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) self->sender->streams.clear();
  return result;
}

// ---- properties and signals ----

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  Sender& sender = *RSRTP_RTX_SEND(object)->sender;
  switch (id) {
    case PROP_PAYLOAD_TYPE_MAP:
      // The structure stays owned by the GValue; gst_value_get_structure only lends it.
      sender.streams.set_payload_type_map(gst_value_get_structure(value));
      break;
    case PROP_SSRC_MAP:
      sender.streams.set_ssrc_map(gst_value_get_structure(value));
      break;
    case PROP_CLOCK_RATE_MAP:
      sender.streams.set_clock_rate_map(gst_value_get_structure(value));
      break;
    case PROP_MAX_SIZE_TIME:
      // The atomic limits take effect at the next remember or offer; already queued packets are
      // not re-checked.
      sender.max_size_time = g_value_get_uint(value);
      break;
    case PROP_MAX_SIZE_PACKETS:
      sender.max_size_packets = g_value_get_uint(value);
      break;
    case PROP_MAX_PENDING_BYTES:
      sender.max_pending_bytes = g_value_get_uint(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  Sender& sender = *RSRTP_RTX_SEND(object)->sender;
  switch (id) {
    case PROP_PAYLOAD_TYPE_MAP:
      // g_value_take_boxed makes the GValue the owner of the structure the map getter returns.
      g_value_take_boxed(value, sender.streams.payload_type_map());
      break;
    case PROP_CLOCK_RATE_MAP:
      g_value_take_boxed(value, sender.streams.clock_rate_map());
      break;
    case PROP_MAX_SIZE_TIME:
      g_value_set_uint(value, sender.max_size_time);
      break;
    case PROP_MAX_SIZE_PACKETS:
      g_value_set_uint(value, sender.max_size_packets);
      break;
    case PROP_NUM_RTX_REQUESTS:
      g_value_set_uint(value, sender.num_rtx_requests);
      break;
    case PROP_NUM_RTX_PACKETS:
      g_value_set_uint(value, sender.num_rtx_packets);
      break;
    case PROP_MAX_PENDING_BYTES:
      g_value_set_uint(value, sender.max_pending_bytes);
      break;
    case PROP_PENDING_BYTES:
      // The pending and peak counts are 64-bit and are clamped by saturated to fit the guint
      // properties.
      g_value_set_uint(value, saturated(sender.pending.pending_bytes()));
      break;
    case PROP_PEAK_PENDING_BYTES:
      g_value_set_uint(value, saturated(sender.pending.peak_bytes()));
      break;
    case PROP_PENDING_QUEUE_OVERFLOWED:
      g_value_set_boolean(value, sender.pending.overflowed());
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

// Objects that are not header extensions, or that have an id of 0 or less, are refused with a
// critical warning. An accepted extension is added to every retransmission built from now on.
void add_extension(RsrtpRtxSend* self, GstRTPHeaderExtension* extension) {
  g_return_if_fail(GST_IS_RTP_HEADER_EXTENSION(extension));
  g_return_if_fail(gst_rtp_header_extension_get_id(extension) > 0);
  self->sender->extensions.add(extension);
}

void clear_extensions(RsrtpRtxSend* self) {
  self->sender->extensions.clear();
}

// Deleting the Sender runs the Extensions destructor, which drops the extension references, along
// with the destructors of the streams and the pending queue.
void finalize(GObject* object) {
  delete RSRTP_RTX_SEND(object)->sender;
  G_OBJECT_CLASS(rsrtp_rtx_send_parent_class)->finalize(object);
}

constexpr auto kReadWrite = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
constexpr auto kReadable = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
constexpr auto kWritable = static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS);

void install_properties(GObjectClass* object_class) {
  g_object_class_install_property(
      object_class, PROP_PAYLOAD_TYPE_MAP,
      g_param_spec_boxed("payload-type-map", "Payload Type Map",
                         "Map of original payload types to their retransmission payload types",
                         GST_TYPE_STRUCTURE, kReadWrite));
  g_object_class_install_property(
      object_class, PROP_SSRC_MAP,
      g_param_spec_boxed("ssrc-map", "SSRC Map",
                         "Map of SSRCs to their retransmission SSRCs for SSRC-multiplexed mode "
                         "(default = random)",
                         GST_TYPE_STRUCTURE, kWritable));
  g_object_class_install_property(object_class, PROP_CLOCK_RATE_MAP,
                                  g_param_spec_boxed("clock-rate-map", "Clock Rate Map",
                                                     "Map of payload types to their clock rates",
                                                     GST_TYPE_STRUCTURE, kReadWrite));
  g_object_class_install_property(
      object_class, PROP_MAX_SIZE_TIME,
      g_param_spec_uint("max-size-time", "Max Size Time", "Amount of ms to queue (0 = unlimited)",
                        0, G_MAXUINT, 0, kReadWrite));
  g_object_class_install_property(
      object_class, PROP_MAX_SIZE_PACKETS,
      g_param_spec_uint("max-size-packets", "Max Size Packets",
                        "Amount of packets to queue (0 = unlimited)", 0, kMaxSizePacketsLimit,
                        kDefaultMaxSizePackets, kReadWrite));
  g_object_class_install_property(
      object_class, PROP_NUM_RTX_REQUESTS,
      g_param_spec_uint("num-rtx-requests", "Num RTX Requests",
                        "Number of retransmission events received", 0, G_MAXUINT, 0, kReadable));
  g_object_class_install_property(
      object_class, PROP_NUM_RTX_PACKETS,
      g_param_spec_uint("num-rtx-packets", "Num RTX Packets",
                        "Number of retransmission packets sent", 0, G_MAXUINT, 0, kReadable));
  g_object_class_install_property(
      object_class, PROP_MAX_PENDING_BYTES,
      g_param_spec_uint("max-pending-bytes", "Max Pending Bytes",
                        "Bytes of retransmissions that may wait to be sent (0 = unlimited); a "
                        "retransmission that does not fit is dropped and "
                        "\"pending-queue-overflow\" is emitted",
                        0, G_MAXUINT, 0, kReadWrite));
  g_object_class_install_property(
      object_class, PROP_PENDING_BYTES,
      g_param_spec_uint("pending-bytes", "Pending Bytes",
                        "Bytes of retransmissions waiting to be sent now", 0, G_MAXUINT, 0,
                        kReadable));
  g_object_class_install_property(
      object_class, PROP_PEAK_PENDING_BYTES,
      g_param_spec_uint("peak-pending-bytes", "Peak Pending Bytes",
                        "Most bytes of retransmissions that waited at once since the element "
                        "started",
                        0, G_MAXUINT, 0, kReadable));
  g_object_class_install_property(
      object_class, PROP_PENDING_QUEUE_OVERFLOWED,
      g_param_spec_boolean("pending-queue-overflowed", "Pending Queue Overflowed",
                           "Whether a retransmission was dropped because it would have taken "
                           "the pending bytes above max-pending-bytes since the element started",
                           FALSE, kReadable));
}

// "pending-queue-overflow" has no class handler and is emitted by retransmit. "add-extension" and
// "clear-extensions" are action signals that run add_extension and clear_extensions.
void install_signals(GObjectClass* object_class) {
  const GType type = G_TYPE_FROM_CLASS(object_class);
  signals[SIGNAL_PENDING_QUEUE_OVERFLOW] =
      g_signal_new("pending-queue-overflow", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 0);
  signals[SIGNAL_ADD_EXTENSION] = g_signal_new_class_handler(
      "add-extension", type, static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
      G_CALLBACK(add_extension), nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
      GST_TYPE_RTP_HEADER_EXTENSION);
  signals[SIGNAL_CLEAR_EXTENSIONS] = g_signal_new_class_handler(
      "clear-extensions", type, static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
      G_CALLBACK(clear_extensions), nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

}  // namespace

static void rsrtp_rtx_send_class_init(RsrtpRtxSendClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  element_class->change_state = change_state;
  install_properties(object_class);
  install_signals(object_class);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "RTP Retransmission Sender", "Codec",
      "Retransmit RTP packets when needed, according to RFC4588, with the bytes of "
      "retransmissions waiting to be sent counted and bounded",
      "zeltrane");
  GST_DEBUG_CATEGORY_INIT(rsrtp_rtx_send_debug, "rsrtprtxsend", 0, "rsrtp retransmission sender");
}

// Unlike the sink pad, the src pad has an activate-mode function, which starts and stops the
// retransmission task. Both pads proxy caps and allocation queries.
static void rsrtp_rtx_send_init(RsrtpRtxSend* self) {
  self->sender = new Sender();
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, chain);
  gst_pad_set_chain_list_function(self->sinkpad, chain_list);
  gst_pad_set_event_function(self->sinkpad, sink_event);
  GST_PAD_SET_PROXY_CAPS(self->sinkpad);
  GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_event_function(self->srcpad, src_event);
  gst_pad_set_activatemode_function(self->srcpad, src_activate_mode);
  GST_PAD_SET_PROXY_CAPS(self->srcpad);
  GST_PAD_SET_PROXY_ALLOCATION(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}
