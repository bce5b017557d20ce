// GObject side of "rtpgccbwe": pads, properties, the pacing queue and its streaming task.
// The estimator itself lives in core/ and knows nothing of GStreamer.
#include "element.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/estimator.hpp"
#include "core/pacing_budget.hpp"
#include "feedback.hpp"

GST_DEBUG_CATEGORY_STATIC(gcc_bwe_debug);
#define GST_CAT_DEFAULT gcc_bwe_debug

namespace {

using rsrtp::gcc::DelayEstimator;
using rsrtp::gcc::Nanos;

constexpr guint kDefaultEstimate = 2048000;
constexpr guint kDefaultMin = 1000;
constexpr guint kDefaultMax = 8192000;
// The trendline by default: its slope over 20 groups shrugs off single late groups and
// bursty arrival (a busy receiver, Wi-Fi aggregation) that move the Kalman estimate, and on
// our test link it sees a queue building sooner, so it overshoots less (bench/gccbwe).
constexpr DelayEstimator kDefaultKind = DelayEstimator::kLinearRegression;
// 4 MiB: four seconds at 8 Mbit/s. Above this the pacer is not pacing a stream any more but
// hoarding it; incoming packets are dropped (see chain_buffer).
constexpr guint kDefaultMaxSizeBytes = 4 * 1024 * 1024;

enum Property {
  kPropZero,
  kPropEstimatedBitrate,
  kPropMinBitrate,
  kPropMaxBitrate,
  kPropEstimator,
  kPropMaxSizeBytes,
  kPropDroppedPackets,
  kPropLast
};
GParamSpec* properties[kPropLast];

enum Signal { kSignalDropQueue, kSignalLast };
guint signals[kSignalLast];

Nanos monotonic_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Everything the element shares between the upstream thread (chain, events), the pacing
// task, the feedback thread and the application (properties).
struct Private {
  // Queue of buffers and serialized events in arrival order, and the pacing state.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<GstMiniObject*> queue;
  guint64 queued_bytes = 0;
  guint max_size_bytes = kDefaultMaxSizeBytes;
  guint64 dropped_packets = 0;
  bool flushing = true;
  bool eos = false;
  // The task sleeps on `wake`: for data (an empty queue) or for the pacing budget. Only the
  // first needs a wake-up when a packet arrives: a packet queued behind the head does not
  // change how long the head has to wait, and waking for it costs a thread switch per packet.
  bool task_waiting_for_data = false;
  GstFlowReturn src_result = GST_FLOW_OK;
  rsrtp::gcc::PacingBudget budget;

  // The estimator, behind its own lock: feedback arrives on another thread than the data.
  std::mutex estimator_mutex;
  rsrtp::gcc::Estimator estimator{{kDefaultEstimate, kDefaultMin, kDefaultMax, kDefaultKind}};
  // The estimate, read by the task without taking the estimator's lock.
  std::atomic<guint> rate{kDefaultEstimate};

  // Drops the queued packets, keeps the serialized events in their order; returns the bytes
  // dropped and counts the packets as dropped.
  guint64 drop_packets() {
    guint64 bytes = 0;
    std::deque<GstMiniObject*> kept;
    for (GstMiniObject* item : queue) {
      if (GST_IS_BUFFER(item)) {
        bytes += gst_buffer_get_size(GST_BUFFER_CAST(item));
        ++dropped_packets;
        gst_mini_object_unref(item);
      } else {
        kept.push_back(item);
      }
    }
    queue.swap(kept);
    queued_bytes -= bytes;
    return bytes;
  }

  void clear_queue() {
    for (GstMiniObject* item : queue) gst_mini_object_unref(item);
    queue.clear();
    queued_bytes = 0;
  }
};

}  // namespace

struct _RsrtpGccBwe {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* srcpad;
  Private* priv;
};

G_DEFINE_TYPE(RsrtpGccBwe, rsrtp_gcc_bwe, GST_TYPE_ELEMENT)

GType rsrtp_gcc_bwe_estimator_get_type(void) {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {
        {static_cast<gint>(DelayEstimator::kKalman), "Kalman filter of the delay gradient",
         "kalman"},
        {static_cast<gint>(DelayEstimator::kLinearRegression),
         "Trendline: least-squares slope of the smoothed accumulated delay", "linear-regression"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("RsrtpGccBweEstimator", values));
  }
  return type;
}

namespace {

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                             GST_STATIC_CAPS("application/x-rtp"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                            GST_STATIC_CAPS("application/x-rtp"));

void notify_estimate(RsrtpGccBwe* self) {
  g_object_notify_by_pspec(G_OBJECT(self), properties[kPropEstimatedBitrate]);
}

// Publishes the estimator's value to the pacing task; returns true if it changed.
bool publish_rate(Private* priv) {
  const guint estimate = priv->estimator.estimate();
  const guint previous = priv->rate.exchange(estimate);
  if (previous == estimate) return false;
  { std::lock_guard lock(priv->mutex); }
  priv->wake.notify_all();
  return true;
}

// --- upstream side: data and events entering the queue ---

GstFlowReturn enqueue_buffer(RsrtpGccBwe* self, GstBuffer* buffer) {
  Private* priv = self->priv;
  const gsize size = gst_buffer_get_size(buffer);
  std::unique_lock lock(priv->mutex);
  if (priv->flushing) {
    gst_buffer_unref(buffer);
    return GST_FLOW_FLUSHING;
  }
  if (priv->eos) {
    gst_buffer_unref(buffer);
    return GST_FLOW_EOS;
  }
  if (priv->src_result != GST_FLOW_OK && priv->src_result != GST_FLOW_NOT_LINKED) {
    gst_buffer_unref(buffer);
    return priv->src_result;
  }
  // Tail drop when full, as a router queue does: the packets already waiting keep their
  // order and pacing; the receiver sees a gap it can ask to be retransmitted. An empty
  // queue always takes the packet, so one oversized packet cannot wedge the stream.
  if (!priv->queue.empty() && priv->queued_bytes + size > priv->max_size_bytes) {
    ++priv->dropped_packets;
    lock.unlock();
    GST_DEBUG_OBJECT(self, "pacing queue full, dropping a packet of %" G_GSIZE_FORMAT " bytes",
                     size);
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }
  priv->queue.push_back(GST_MINI_OBJECT_CAST(buffer));
  priv->queued_bytes += size;
  const bool wake = priv->task_waiting_for_data;
  lock.unlock();
  if (wake) priv->wake.notify_all();
  return GST_FLOW_OK;
}

GstFlowReturn sink_chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  return enqueue_buffer(RSRTP_GCC_BWE(parent), buffer);
}

// Lists are paced packet by packet: a frame's packets leave at the pacing rate, not at once.
GstFlowReturn sink_chain_list(GstPad*, GstObject* parent, GstBufferList* list) {
  auto* self = RSRTP_GCC_BWE(parent);
  GstFlowReturn result = GST_FLOW_OK;
  const guint n = gst_buffer_list_length(list);
  for (guint i = 0; i < n && result == GST_FLOW_OK; ++i) {
    result = enqueue_buffer(self, gst_buffer_ref(gst_buffer_list_get(list, i)));
  }
  gst_buffer_list_unref(list);
  return result;
}

void start_task(RsrtpGccBwe* self);

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = RSRTP_GCC_BWE(parent);
  Private* priv = self->priv;
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START: {
      {
        std::lock_guard lock(priv->mutex);
        priv->flushing = true;
      }
      priv->wake.notify_all();
      const gboolean result = gst_pad_push_event(self->srcpad, event);
      gst_pad_pause_task(self->srcpad);
      return result;
    }
    case GST_EVENT_FLUSH_STOP: {
      const gboolean result = gst_pad_push_event(self->srcpad, event);
      {
        std::lock_guard lock(priv->mutex);
        priv->clear_queue();
        priv->flushing = false;
        priv->eos = false;
        priv->src_result = GST_FLOW_OK;
        priv->budget.reset();
      }
      if (GST_PAD_MODE(self->srcpad) == GST_PAD_MODE_PUSH) start_task(self);
      return result;
    }
    default:
      break;
  }
  if (!GST_EVENT_IS_SERIALIZED(event)) return gst_pad_event_default(pad, parent, event);

  // Serialized events keep their place among the buffers.
  std::unique_lock lock(priv->mutex);
  if (priv->flushing || priv->eos) {
    lock.unlock();
    gst_event_unref(event);
    return FALSE;
  }
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) priv->eos = true;
  priv->queue.push_back(GST_MINI_OBJECT_CAST(event));
  lock.unlock();
  priv->wake.notify_all();
  return TRUE;
}

// --- downstream side: the pacing task ---

void handle_push_result(RsrtpGccBwe* self, GstFlowReturn result) {
  if (result == GST_FLOW_OK || result == GST_FLOW_NOT_LINKED) return;
  gst_pad_pause_task(self->srcpad);
  if (result == GST_FLOW_EOS || result == GST_FLOW_FLUSHING) return;
  GST_ELEMENT_FLOW_ERROR(self, result);
  gst_pad_push_event(self->srcpad, gst_event_new_eos());
}

void wait_for_wake(Private* priv, std::unique_lock<std::mutex>& lock,
                   std::optional<std::chrono::nanoseconds> timeout) {
  priv->task_waiting_for_data = !timeout;
  if (timeout) {
    priv->wake.wait_for(lock, *timeout);
  } else {
    priv->wake.wait(lock);
  }
  priv->task_waiting_for_data = false;
}

void pacing_loop(gpointer data) {
  auto* self = RSRTP_GCC_BWE(data);
  Private* priv = self->priv;
  std::unique_lock lock(priv->mutex);
  while (!priv->flushing && priv->queue.empty()) wait_for_wake(priv, lock, std::nullopt);
  if (priv->flushing) {
    lock.unlock();
    gst_pad_pause_task(self->srcpad);
    return;
  }
  GstMiniObject* item = priv->queue.front();
  if (GST_IS_BUFFER(item)) {
    // A multiple of the estimate (see pacing_budget.hpp): bursts leave fast, the estimate
    // bounds the average through the source's rate that the application sets from it.
    const std::uint64_t rate = rsrtp::gcc::pacing_rate(priv->rate.load());
    const Nanos now = monotonic_now();
    const Nanos wait = priv->budget.wait_time(now, rate);
    if (wait > 0) {
      // Woken early by new data, a new rate or flushing; the next round re-evaluates.
      wait_for_wake(priv, lock, std::chrono::nanoseconds(wait));
      return;
    }
    priv->queue.pop_front();
    auto* buffer = GST_BUFFER_CAST(item);
    const gsize size = gst_buffer_get_size(buffer);
    priv->queued_bytes -= size;
    priv->budget.on_sent(static_cast<std::uint32_t>(size), now, rate);
    lock.unlock();
    const GstFlowReturn result = gst_pad_push(self->srcpad, buffer);
    lock.lock();
    priv->src_result = result;
    lock.unlock();
    handle_push_result(self, result);
    return;
  }
  priv->queue.pop_front();
  lock.unlock();
  auto* event = GST_EVENT_CAST(item);
  const bool is_eos = GST_EVENT_TYPE(event) == GST_EVENT_EOS;
  gst_pad_push_event(self->srcpad, event);
  if (is_eos) {
    lock.lock();
    priv->src_result = GST_FLOW_EOS;
    lock.unlock();
    gst_pad_pause_task(self->srcpad);
  }
}

void start_task(RsrtpGccBwe* self) {
  gst_pad_start_task(self->srcpad, pacing_loop, self, nullptr);
}

gboolean src_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
  auto* self = RSRTP_GCC_BWE(parent);
  Private* priv = self->priv;
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  if (active) {
    {
      std::lock_guard lock(priv->mutex);
      priv->flushing = false;
      priv->eos = false;
      priv->src_result = GST_FLOW_OK;
      priv->budget.reset();
    }
    return gst_pad_start_task(pad, pacing_loop, self, nullptr);
  }
  {
    std::lock_guard lock(priv->mutex);
    priv->flushing = true;
  }
  priv->wake.notify_all();
  const gboolean stopped = gst_pad_stop_task(pad);
  std::lock_guard lock(priv->mutex);
  priv->clear_queue();
  return stopped;
}

gboolean sink_activate_mode(GstPad*, GstObject* parent, GstPadMode mode, gboolean active) {
  auto* self = RSRTP_GCC_BWE(parent);
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  if (!active) {
    {
      std::lock_guard lock(self->priv->mutex);
      self->priv->flushing = true;
    }
    self->priv->wake.notify_all();
  }
  return TRUE;
}

// Feedback travelling upstream: the estimator reads it, then it goes on unchanged.
gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = RSRTP_GCC_BWE(parent);
  const GstStructure* structure = gst_event_get_structure(event);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && structure != nullptr &&
      gst_structure_has_name(structure, rsrtp::kTwccEventName)) {
    const auto packets = rsrtp::read_twcc_packets(structure);
    bool changed = false;
    if (!packets.empty()) {
      std::lock_guard lock(self->priv->estimator_mutex);
      const auto& estimator = self->priv->estimator;
      self->priv->estimator.on_feedback(packets, monotonic_now());
      changed = publish_rate(self->priv);
      if (changed) {
        GST_DEBUG_OBJECT(self,
                         "estimate %u bit/s: delay-based %.0f, loss-based %.0f, received %.0f, "
                         "usage %d, rtt %" G_GINT64_FORMAT " ms, loss %.3f, %zu packets",
                         estimator.estimate(), estimator.delay_based(), estimator.loss_based(),
                         estimator.received_rate().value_or(-1),
                         static_cast<int>(estimator.usage()),
                         estimator.rtt() / rsrtp::gcc::kMillisecond,
                         estimator.loss_fraction().value_or(-1), packets.size());
      }
    }
    if (changed) notify_estimate(self);
  }
  return gst_pad_event_default(pad, parent, event);
}

// --- action signals ---

// "drop-queue": the application moves the stream elsewhere (a peer switched to a lower tier)
// and what waits here is stale; sending it at the pacing rate would only hold up the new
// stream behind it. Events keep their place so that caps, segments and EOS still arrive.
guint64 drop_queue(RsrtpGccBwe* self) {
  Private* priv = self->priv;
  guint64 bytes = 0;
  {
    std::lock_guard lock(priv->mutex);
    bytes = priv->drop_packets();
  }
  // The task may be waiting for the budget of a packet that is gone.
  priv->wake.notify_all();
  GST_DEBUG_OBJECT(self, "dropped %" G_GUINT64_FORMAT " queued bytes", bytes);
  return bytes;
}

// --- properties ---

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = RSRTP_GCC_BWE(object);
  Private* priv = self->priv;
  bool changed = false;
  {
    std::lock_guard lock(priv->estimator_mutex);
    auto& estimator = priv->estimator;
    switch (id) {
      case kPropEstimatedBitrate:
        estimator.set_estimate(g_value_get_uint(value), monotonic_now());
        break;
      case kPropMinBitrate:
        estimator.set_bounds(g_value_get_uint(value),
                             std::max(g_value_get_uint(value), estimator.max_bps()));
        break;
      case kPropMaxBitrate:
        estimator.set_bounds(std::min(g_value_get_uint(value), estimator.min_bps()),
                             g_value_get_uint(value));
        break;
      case kPropEstimator:
        estimator.set_kind(static_cast<DelayEstimator>(g_value_get_enum(value)));
        break;
      case kPropMaxSizeBytes: {
        std::lock_guard queue_lock(priv->mutex);
        priv->max_size_bytes = g_value_get_uint(value);
        break;
      }
      default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    changed = publish_rate(priv);
  }
  if (changed) notify_estimate(self);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = RSRTP_GCC_BWE(object);
  Private* priv = self->priv;
  switch (id) {
    case kPropEstimatedBitrate: {
      std::lock_guard lock(priv->estimator_mutex);
      g_value_set_uint(value, priv->estimator.estimate());
      break;
    }
    case kPropMinBitrate: {
      std::lock_guard lock(priv->estimator_mutex);
      g_value_set_uint(value, priv->estimator.min_bps());
      break;
    }
    case kPropMaxBitrate: {
      std::lock_guard lock(priv->estimator_mutex);
      g_value_set_uint(value, priv->estimator.max_bps());
      break;
    }
    case kPropEstimator: {
      std::lock_guard lock(priv->estimator_mutex);
      g_value_set_enum(value, static_cast<gint>(priv->estimator.kind()));
      break;
    }
    case kPropMaxSizeBytes: {
      std::lock_guard lock(priv->mutex);
      g_value_set_uint(value, priv->max_size_bytes);
      break;
    }
    case kPropDroppedPackets: {
      std::lock_guard lock(priv->mutex);
      g_value_set_uint64(value, priv->dropped_packets);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
}

// Back in READY the element forgets the link it measured (the next run may be another one)
// but keeps the estimate, so a restarted stream is paced from where it stopped.
GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  auto* self = RSRTP_GCC_BWE(element);
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(rsrtp_gcc_bwe_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    std::lock_guard lock(self->priv->estimator_mutex);
    auto& estimator = self->priv->estimator;
    estimator = rsrtp::gcc::Estimator(
        {estimator.estimate(), estimator.min_bps(), estimator.max_bps(), estimator.kind()});
  }
  return result;
}

void finalize(GObject* object) {
  auto* self = RSRTP_GCC_BWE(object);
  self->priv->clear_queue();
  delete self->priv;
  G_OBJECT_CLASS(rsrtp_gcc_bwe_parent_class)->finalize(object);
}

}  // namespace

static void rsrtp_gcc_bwe_class_init(RsrtpGccBweClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  element_class->change_state = change_state;

  constexpr auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                  GST_PARAM_MUTABLE_PLAYING);
  // Notified by the element itself, whenever the value changes and only then.
  properties[kPropEstimatedBitrate] = g_param_spec_uint(
      "estimated-bitrate", "Estimated bitrate",
      "Current bandwidth estimate in bit/s; packets are paced at 2.5 times it. A written value "
      "becomes the new estimate (clamped to min-bitrate..max-bitrate)",
      0, G_MAXUINT, kDefaultEstimate, static_cast<GParamFlags>(flags | G_PARAM_EXPLICIT_NOTIFY));
  properties[kPropMinBitrate] =
      g_param_spec_uint("min-bitrate", "Minimal bitrate", "Lower bound of the estimate in bit/s", 0,
                        G_MAXUINT, kDefaultMin, flags);
  properties[kPropMaxBitrate] =
      g_param_spec_uint("max-bitrate", "Maximal bitrate", "Upper bound of the estimate in bit/s", 0,
                        G_MAXUINT, kDefaultMax, flags);
  properties[kPropEstimator] =
      g_param_spec_enum("estimator", "Delay estimator",
                        "How the inter-group delay variation is filtered before over-use detection",
                        RSRTP_TYPE_GCC_BWE_ESTIMATOR, static_cast<gint>(kDefaultKind), flags);
  properties[kPropMaxSizeBytes] = g_param_spec_uint(
      "max-size-bytes", "Maximal queue size",
      "Bytes the pacing queue holds at most; packets arriving at a full queue are dropped", 0,
      G_MAXUINT, kDefaultMaxSizeBytes, flags);
  properties[kPropDroppedPackets] = g_param_spec_uint64(
      "dropped-packets", "Dropped packets",
      "Packets dropped because the pacing queue was full or by the drop-queue action", 0,
      G_MAXUINT64, 0, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, kPropLast, properties);

  // Drops every queued packet (events stay queued, in order), adds them to "dropped-packets"
  // and returns the bytes dropped.
  signals[kSignalDropQueue] = g_signal_new_class_handler(
      "drop-queue", G_TYPE_FROM_CLASS(klass),
      static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), G_CALLBACK(drop_queue),
      nullptr, nullptr, nullptr, G_TYPE_UINT64, 0);

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "GCC bandwidth estimator and pacer", "Network/WebRTC/RTP/Filter",
      "Estimates the available bandwidth from transport-wide congestion-control feedback "
      "(delay- and loss-based Google Congestion Control) and paces RTP packets at 2.5 times it",
      "zeltrane");
  gst_type_mark_as_plugin_api(RSRTP_TYPE_GCC_BWE_ESTIMATOR, static_cast<GstPluginAPIFlags>(0));
  GST_DEBUG_CATEGORY_INIT(gcc_bwe_debug, "rtpgccbwe", 0, "GCC bandwidth estimator and pacer");
}

static void rsrtp_gcc_bwe_init(RsrtpGccBwe* self) {
  self->priv = new Private();
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, sink_chain);
  gst_pad_set_chain_list_function(self->sinkpad, sink_chain_list);
  gst_pad_set_event_function(self->sinkpad, sink_event);
  gst_pad_set_activatemode_function(self->sinkpad, sink_activate_mode);
  GST_PAD_SET_PROXY_CAPS(self->sinkpad);
  GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_event_function(self->srcpad, src_event);
  gst_pad_set_activatemode_function(self->srcpad, src_activate_mode);
  GST_PAD_SET_PROXY_CAPS(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}
