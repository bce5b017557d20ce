// The peer's rtpgccbwe with its pacing probes, and the RTX guard. The probes and signal
// handlers run on GStreamer threads: they drop what does not fit and count what happened, in
// atomics and the window; what becomes of the peer is the tier pass's to decide.
#include "publish/pacer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "gccbwe/feedback.hpp"
#include "gst/element.hpp"
#include "gst/factory.hpp"
#include "wake/wake.hpp"

namespace publish {

struct Pacer::Shared {
  std::shared_ptr<std::atomic<bool>> failed;
  std::atomic<bool> attached{false};
  std::atomic<uint64_t> queued_bytes{0};
  std::atomic<uint64_t> peak_queued_bytes{0};
  std::atomic<uint64_t> feedback_events{0};
  // Overflows outside a settling period, counted; the main loop compares them tick by tick.
  std::atomic<uint64_t> pacing_overflows{0};
  std::atomic<uint64_t> rtx_overflows{0};
  // The kind of each payload type, from the negotiated session (PacketKind values).
  std::array<std::atomic<uint8_t>, 128> kinds{};
  std::atomic<uint64_t> overflow_dropped_bytes{0};  // dropped by the probe without failing
  std::atomic<uint64_t> relieved_bytes{0};          // dropped by "drop-queue"
  // Steady-clock nanoseconds until which an overflow only drops the excess (see settle()).
  std::atomic<int64_t> settling_until_ns{0};
  uint64_t queue_limit = 0;
  mutable std::mutex mutex;  // the window
  DeliveryWindow window;

  // An overflow is the main loop's to act on at once, not at its next housekeeping check.
  void overflowed(std::atomic<uint64_t>& count) {
    count.fetch_add(1);
    wake::post();
  }
  bool settling() const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() <
           settling_until_ns.load();
  }
  bool has_failed() const { return failed && failed->load(); }
};

namespace {

using Shared = Pacer::Shared;

uint32_t saturated(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// A shared_ptr copy owned by a GLib closure or probe, released with it.
gpointer hold(const std::shared_ptr<Shared>& shared) {
  return new std::shared_ptr<Shared>(shared);
}
void release(gpointer data) {
  delete static_cast<std::shared_ptr<Shared>*>(data);
}
Shared& held(gpointer data) {
  return **static_cast<std::shared_ptr<Shared>*>(data);
}

uint64_t data_size(GstPadProbeInfo* info) {
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
    return gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  return gst_buffer_list_calculate_size(list);
}

void raise_to(std::atomic<uint64_t>& maximum, uint64_t value) {
  uint64_t seen = maximum.load();
  while (seen < value && !maximum.compare_exchange_weak(seen, value)) {
  }
}

// The leading buffers of a list that fit below the limit pass; the rest is dropped.
GstPadProbeReturn keep_what_fits(Shared& shared, GstPadProbeInfo* info, uint64_t size) {
  GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  GST_PAD_PROBE_INFO_DATA(info) = list;
  uint64_t queued = shared.queued_bytes.load();
  uint64_t kept = 0;
  guint count = 0;
  for (; count < gst_buffer_list_length(list); ++count) {
    const uint64_t size = gst_buffer_get_size(gst_buffer_list_get(list, count));
    if (queued + kept + size > shared.queue_limit) break;
    kept += size;
  }
  shared.overflow_dropped_bytes.fetch_add(size - kept);
  if (count == 0) return GST_PAD_PROBE_DROP;
  gst_buffer_list_remove(list, count, gst_buffer_list_length(list) - count);
  const uint64_t total = shared.queued_bytes.fetch_add(kept) + kept;
  raise_to(shared.peak_queued_bytes, total);
  return GST_PAD_PROBE_OK;
}

// What an RTP packet carries, by its payload type in the negotiated session.
PacketKind packet_kind(const Shared& shared, GstBuffer* buffer) {
  guint8 header[2];
  if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header)
    return PacketKind::Other;
  return static_cast<PacketKind>(shared.kinds[header[1] & 0x7f].load());
}

GstPadProbeReturn on_sink(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (!(info->type & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)))
    return GST_PAD_PROBE_OK;
  Shared& shared = held(data);
  if (shared.has_failed()) return GST_PAD_PROBE_DROP;
  const uint64_t size = data_size(info);
  const PacketKind kind = (info->type & GST_PAD_PROBE_TYPE_BUFFER)
                              ? packet_kind(shared, GST_PAD_PROBE_INFO_BUFFER(info))
                              : PacketKind::Other;
  // Sound always passes: it is a small fraction of the rate, and a viewer follows a support
  // session by ear through a congested link long after the picture has frozen.
  if (kind == PacketKind::Audio) {
    raise_to(shared.peak_queued_bytes, shared.queued_bytes.fetch_add(size) + size);
    return GST_PAD_PROBE_OK;
  }
  // Retransmissions may fill only half the queue. On a congested link they multiply (a
  // resent packet is lost again and asked for again) and would otherwise crowd out the video
  // they are meant to repair, until the queue overflows; the video's next keyframe repairs
  // what they leave out.
  // While settling after a move down they are the old tier's and repair nothing the new
  // tier's keyframe does not: none pass.
  if (kind == PacketKind::Retransmission &&
      (shared.settling() || shared.queued_bytes.load() + size > shared.queue_limit / 2)) {
    shared.overflow_dropped_bytes.fetch_add(size);
    return GST_PAD_PROBE_DROP;
  }
  const uint64_t total = shared.queued_bytes.fetch_add(size) + size;
  if (total <= shared.queue_limit) {
    raise_to(shared.peak_queued_bytes, total);
    return GST_PAD_PROBE_OK;
  }
  shared.queued_bytes.fetch_sub(size);
  // Settling after a move down: the excess is the old tier's late traffic (retransmissions
  // the viewer asked for before the switch), not a sign that the new tier is too fast.
  if (!shared.settling()) shared.overflowed(shared.pacing_overflows);
  // Keep what still fits and drop the rest; the tier pass decides whether the peer moves
  // down or, on its lowest tier, is removed.
  if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
    shared.overflow_dropped_bytes.fetch_add(size);
    return GST_PAD_PROBE_DROP;
  }
  return keep_what_fits(shared, info, size);
}

void record_feedback(Shared& shared, const GstStructure* feedback) {
  shared.feedback_events.fetch_add(1);
  const auto packets = rsrtp::read_twcc_packets(feedback);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(shared.mutex);
  for (const auto& packet : packets) {
    std::optional<uint64_t> remote;
    if (!packet.lost && packet.remote_ts) remote = static_cast<uint64_t>(*packet.remote_ts);
    shared.window.record(static_cast<uint64_t>(packet.local_ts), packet.seqnum, packet.size, remote,
                         now);
  }
}

GstPadProbeReturn on_src(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Shared& shared = held(data);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_UPSTREAM) {
    const GstStructure* structure = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
    if (structure != nullptr && gst_structure_has_name(structure, rsrtp::kTwccEventName))
      record_feedback(shared, structure);
    return GST_PAD_PROBE_OK;
  }
  const uint64_t size = data_size(info);
  uint64_t queued = shared.queued_bytes.load();
  while (!shared.queued_bytes.compare_exchange_weak(queued, queued - std::min(queued, size))) {
  }
  return GST_PAD_PROBE_OK;
}

constexpr auto kPacingProbe = static_cast<GstPadProbeType>(
    GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_UPSTREAM);

// What the auxiliary-sender handler needs, owned by its closure.
struct AuxSender {
  std::shared_ptr<Shared> shared;
  gst::Ref<GstElement> element;
};

GstElement* on_request_aux_sender(GstElement*, GObject*, gpointer data) {
  auto* sender = static_cast<AuxSender*>(data);
  sender->shared->attached.store(true);
  // webrtcbin takes the returned sender as a floating reference and sinks it into its bin.
  GstElement* element = GST_ELEMENT(gst_object_ref(sender->element.get()));
  g_object_force_floating(G_OBJECT(element));
  return element;
}

// The sender has already dropped the retransmission that did not fit; the tier pass moves
// the peer down or, on its lowest tier, removes it.
void on_rtx_overflow(GstElement*, gpointer data) {
  Shared& shared = held(data);
  if (shared.settling()) return;
  shared.overflowed(shared.rtx_overflows);
}

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  if (!gst::made_by(element, "rtprtxsend")) return;
  const auto limit = static_cast<guint>(held(data).queue_limit);
  g_object_set(element, "max-size-time", guint{250}, "max-pending-bytes", limit, nullptr);
  g_signal_connect_data(
      element, "pending-queue-overflow", G_CALLBACK(on_rtx_overflow),
      hold(*static_cast<std::shared_ptr<Shared>*>(data)),
      [](gpointer held_data, GClosure*) { release(held_data); }, GConnectFlags{});
}

}  // namespace

Pacer::Pacer(gst::Ref<GstElement> element, std::shared_ptr<Shared> shared)
    : element_(std::move(element)), shared_(std::move(shared)) {}

Pacer::~Pacer() = default;

std::expected<std::unique_ptr<Pacer>, std::string> Pacer::create(
    uint32_t source_bps, uint32_t ceiling_bps, std::shared_ptr<std::atomic<bool>> failed) {
  auto element = gst::make_element("rtpgccbwe");
  if (!element) return std::unexpected(element.error());
  g_object_set(element->get(), "min-bitrate", guint{1000}, "max-bitrate",
               guint{saturated(uint64_t{ceiling_bps} + ceiling_bps / 5)}, "estimated-bitrate",
               guint{saturated(uint64_t{source_bps} + source_bps / 5)}, nullptr);
  auto shared = std::make_shared<Shared>();
  shared->failed = std::move(failed);
  // 200 ms of the ceiling rate in bytes, plus 64 KiB.
  shared->queue_limit = uint64_t{ceiling_bps} / 40 + 65536;

  for (auto [name, callback] : {std::pair{"sink", &on_sink}, {"src", &on_src}}) {
    auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(element->get(), name));
    if (!pad) return std::unexpected("GCC pacing pad missing");
    gst_pad_add_probe(pad.get(), kPacingProbe, callback, hold(shared), release);
  }
  return std::unique_ptr<Pacer>(new Pacer(std::move(*element), std::move(shared)));
}

GstElement* Pacer::element() const {
  return element_.get();
}

void Pacer::connect_aux_sender(GstElement* webrtcbin) {
  g_signal_connect_data(
      webrtcbin, "request-aux-sender", G_CALLBACK(on_request_aux_sender),
      new AuxSender{shared_, element_},
      [](gpointer data, GClosure*) { delete static_cast<AuxSender*>(data); }, GConnectFlags{});
}

std::expected<void, std::string> Pacer::attach_rtx_guard(GstElement* webrtcbin) {
  if (webrtcbin == nullptr || !GST_IS_BIN(webrtcbin))
    return std::unexpected("RTX guard needs a webrtcbin");
  g_signal_connect_data(
      webrtcbin, "deep-element-added", G_CALLBACK(on_deep_element_added), hold(shared_),
      [](gpointer data, GClosure*) { release(data); }, GConnectFlags{});
  return {};
}

uint32_t Pacer::estimated_bitrate() const {
  guint bps = 0;
  g_object_get(element_.get(), "estimated-bitrate", &bps, nullptr);
  return bps;
}

void Pacer::seed_estimate(uint32_t bps) {
  g_object_set(element_.get(), "estimated-bitrate", guint{bps}, nullptr);
}

uint64_t Pacer::feedback_events() const {
  return shared_->feedback_events.load();
}
Overflows Pacer::overflows() const {
  return {shared_->pacing_overflows.load(), shared_->rtx_overflows.load()};
}
uint64_t Pacer::queue_limit() const {
  return shared_->queue_limit;
}

void Pacer::set_payload_kinds(const PayloadKinds& kinds) {
  for (size_t i = 0; i < kinds.size(); ++i) shared_->kinds[i].store(static_cast<uint8_t>(kinds[i]));
}

void Pacer::settle(std::chrono::nanoseconds period) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  shared_->settling_until_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now + period).count());
}

uint64_t Pacer::relieve() {
  guint64 dropped = 0;
  // The action signal comes with newer builds of our estimator; without it the backlog
  // drains at the estimator's own pace.
  if (g_signal_lookup("drop-queue", G_OBJECT_TYPE(element_.get())) != 0) {
    g_signal_emit_by_name(element_.get(), "drop-queue", &dropped);
  }
  uint64_t queued = shared_->queued_bytes.load();
  while (!shared_->queued_bytes.compare_exchange_weak(
      queued, queued - std::min<uint64_t>(queued, dropped))) {
  }
  shared_->relieved_bytes.fetch_add(dropped);
  return dropped;
}

void Pacer::reset_window(uint64_t floor_ns) {
  std::lock_guard lock(shared_->mutex);
  shared_->window.reset(floor_ns);
}

std::optional<nlohmann::json> Pacer::delivery(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->window.snapshot(now);
}

std::optional<double> Pacer::queue_delay_growth() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->window.delay_growth();
}

nlohmann::json Pacer::state(GstElement* webrtcbin,
                            std::chrono::steady_clock::time_point now) const {
  const bool inside = webrtcbin != nullptr &&
                      gst_object_has_as_ancestor(GST_OBJECT(element_.get()), GST_OBJECT(webrtcbin));
  auto delivered = delivery(now);
  return nlohmann::json{{"attached", shared_->attached.load() && inside},
                        {"estimatedBitrate", estimated_bitrate()},
                        {"queuedBytes", shared_->queued_bytes.load()},
                        {"peakQueuedBytes", shared_->peak_queued_bytes.load()},
                        {"queueLimitBytes", shared_->queue_limit},
                        {"feedbackEvents", shared_->feedback_events.load()},
                        {"overflowDroppedBytes", shared_->overflow_dropped_bytes.load()},
                        {"queueDroppedBytes", shared_->relieved_bytes.load()},
                        {"delivery", delivered ? *delivered : nlohmann::json(nullptr)}};
}

}  // namespace publish
