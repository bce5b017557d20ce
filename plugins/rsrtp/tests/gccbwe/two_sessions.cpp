// Two rtpbin sessions with TWCC joined by test links, the sender paced by rtpgccbwe.
#include "two_sessions.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>

#include <algorithm>
#include <cmath>

namespace rsrtp::test {
namespace {

constexpr const char* kTwccUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr guint kPayloadBytes = 1200;
constexpr guint8 kTwccId = 1;
constexpr guint32 kSsrc = 0x5eed;

std::string rtp_caps() {
  return std::string("application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,") +
         "payload=96,ssrc=(uint)" + std::to_string(kSsrc) + ",extmap-1=(string)" + kTwccUri;
}

GstElement* make(const char* factory, const char* name) {
  return gst_element_factory_make(factory, name);
}

GstElement* live_appsrc(const char* name, const std::string& caps) {
  GstElement* src = make("appsrc", name);
  GstCaps* c = gst_caps_from_string(caps.c_str());
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-bytes",
               static_cast<guint64>(0), "caps", c, nullptr);
  gst_caps_unref(c);
  return src;
}

GstElement* bridge_appsink(const char* name) {
  GstElement* sink = make("appsink", name);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 0u, nullptr);
  return sink;
}

bool link_request(GstElement* from, const char* from_pad, GstElement* to, const char* to_pad) {
  GstPad* src = gst_element_get_static_pad(from, from_pad);
  if (src == nullptr) src = gst_element_request_pad_simple(from, from_pad);
  GstPad* sink = gst_element_get_static_pad(to, to_pad);
  if (sink == nullptr) sink = gst_element_request_pad_simple(to, to_pad);
  const bool ok = src != nullptr && sink != nullptr && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  if (src != nullptr) gst_object_unref(src);
  if (sink != nullptr) gst_object_unref(sink);
  return ok;
}

// rtpbin asks for the auxiliary sender of each session; ours is the pacer in a bin whose
// ghost pads carry the session's number, as rtpbin expects.
GstElement* aux_sender(GstElement*, guint session, gpointer data) {
  auto* bwe = static_cast<GstElement*>(data);
  GstElement* bin = gst_bin_new(nullptr);
  gst_bin_add(GST_BIN(bin), GST_ELEMENT(gst_object_ref(bwe)));
  GstPad* sink = gst_element_get_static_pad(bwe, "sink");
  GstPad* src = gst_element_get_static_pad(bwe, "src");
  const std::string n = std::to_string(session);
  gst_element_add_pad(bin, gst_ghost_pad_new(("sink_" + n).c_str(), sink));
  gst_element_add_pad(bin, gst_ghost_pad_new(("src_" + n).c_str(), src));
  gst_object_unref(sink);
  gst_object_unref(src);
  return bin;
}

void on_receiver_pad(GstElement*, GstPad* pad, gpointer data) {
  auto* pipeline = static_cast<GstElement*>(data);
  gchar* name = gst_pad_get_name(pad);
  const bool rtp = g_str_has_prefix(name, "recv_rtp_src");
  g_free(name);
  if (!rtp) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
}

GstBuffer* media_packet(guint16 seq, guint16 twcc_seq, guint32 timestamp, bool marker) {
  GstBuffer* buffer = gst_rtp_buffer_new_allocate(kPayloadBytes, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp);
  gst_rtp_buffer_set_seq(&rtp, seq);
  gst_rtp_buffer_set_timestamp(&rtp, timestamp);
  gst_rtp_buffer_set_ssrc(&rtp, kSsrc);
  gst_rtp_buffer_set_payload_type(&rtp, 96);
  gst_rtp_buffer_set_marker(&rtp, marker);
  const guint8 twcc[2] = {static_cast<guint8>(twcc_seq >> 8), static_cast<guint8>(twcc_seq)};
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, kTwccId, twcc, sizeof twcc);
  gst_rtp_buffer_unmap(&rtp);
  return buffer;
}

}  // namespace

TwoSessions::TwoSessions(SessionsConfig config)
    : config_(std::move(config)), started_(std::chrono::steady_clock::now()) {
  fixed_send_bps_ = config_.fixed_send_bps.value_or(0);
}

std::expected<std::unique_ptr<TwoSessions>, std::string> TwoSessions::start(SessionsConfig config) {
  std::unique_ptr<TwoSessions> sessions(new TwoSessions(std::move(config)));
  if (auto built = sessions->build(); !built) return std::unexpected(built.error());
  sessions->generator_ = std::thread([raw = sessions.get()] { raw->generate(); });
  return sessions;
}

std::expected<void, std::string> TwoSessions::build() {
  bwe_ = make("rtpgccbwe", nullptr);
  if (bwe_ == nullptr) return std::unexpected("rtpgccbwe is not available");
  gst_object_ref_sink(bwe_);
  gst_util_set_object_arg(G_OBJECT(bwe_), "estimator", config_.estimator.c_str());
  g_object_set(bwe_, "min-bitrate", config_.min_bitrate, "max-bitrate", config_.max_bitrate,
               "estimated-bitrate", config_.initial_estimate, nullptr);
  estimates_.push_back({0, config_.initial_estimate});
  g_signal_connect(bwe_, "notify::estimated-bitrate",
                   G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                     auto* self = static_cast<TwoSessions*>(data);
                     guint value = 0;
                     g_object_get(object, "estimated-bitrate", &value, nullptr);
                     std::lock_guard lock(self->mutex_);
                     self->estimates_.push_back({self->elapsed(), value});
                   }),
                   this);
  GstPad* bwe_src = gst_element_get_static_pad(bwe_, "src");
  gst_pad_add_probe(
      bwe_src, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<TwoSessions*>(data);
        const auto size = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
        std::lock_guard lock(self->mutex_);
        self->pacer_output_.push_back({self->elapsed(), size});
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  gst_pad_add_probe(
      bwe_src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
        const GstStructure* s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
        if (s != nullptr && gst_structure_has_name(s, "RTPTWCCPackets")) {
          ++static_cast<TwoSessions*>(data)->feedback_events_;
        }
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  gst_object_unref(bwe_src);

  sender_ = gst_pipeline_new("sender");
  GstElement* rtpbin = make("rtpbin", "send_rtpbin");
  GstElement* gen = live_appsrc("gen", rtp_caps());
  GstElement* link_in = bridge_appsink("link_in");
  GstElement* rtcp_out = bridge_appsink("rtcp_out");
  GstElement* rtcp_in = live_appsrc("rtcp_in", "application/x-rtcp");
  if (!rtpbin || !gen || !link_in || !rtcp_out || !rtcp_in) {
    return std::unexpected("sender elements missing");
  }
  g_signal_connect(rtpbin, "request-aux-sender", G_CALLBACK(aux_sender), bwe_);
  gst_bin_add_many(GST_BIN(sender_), rtpbin, gen, link_in, rtcp_out, rtcp_in, nullptr);
  if (!link_request(gen, "src", rtpbin, "send_rtp_sink_0") ||
      !link_request(rtpbin, "send_rtp_src_0", link_in, "sink") ||
      !link_request(rtpbin, "send_rtcp_src_0", rtcp_out, "sink") ||
      !link_request(rtcp_in, "src", rtpbin, "recv_rtcp_sink_0")) {
    return std::unexpected("sender links failed");
  }

  receiver_ = gst_pipeline_new("receiver");
  GstElement* rtpbin2 = make("rtpbin", "recv_rtpbin");
  GstElement* link_out = live_appsrc("link_out", rtp_caps());
  GstElement* rtcp_in2 = live_appsrc("rtcp_in2", "application/x-rtcp");
  GstElement* rtcp_back = bridge_appsink("rtcp_back");
  if (!rtpbin2 || !link_out || !rtcp_in2 || !rtcp_back) {
    return std::unexpected("receiver elements missing");
  }
  gst_bin_add_many(GST_BIN(receiver_), rtpbin2, link_out, rtcp_in2, rtcp_back, nullptr);
  g_signal_connect(rtpbin2, "pad-added", G_CALLBACK(on_receiver_pad), receiver_);
  if (!link_request(link_out, "src", rtpbin2, "recv_rtp_sink_0") ||
      !link_request(rtcp_in2, "src", rtpbin2, "recv_rtcp_sink_0") ||
      !link_request(rtpbin2, "send_rtcp_src_0", rtcp_back, "sink")) {
    return std::unexpected("receiver links failed");
  }

  rtp_link_ =
      std::make_unique<TestLink>(GST_APP_SINK(link_in), GST_APP_SRC(link_out), config_.link);
  LinkConfig plain;
  plain.delay = config_.link.delay;
  plain.queue_bytes = 1 << 20;
  rtcp_forward_ = std::make_unique<TestLink>(GST_APP_SINK(rtcp_out), GST_APP_SRC(rtcp_in2), plain);
  rtcp_back_ = std::make_unique<TestLink>(GST_APP_SINK(rtcp_back), GST_APP_SRC(rtcp_in), plain);

  if (gst_element_set_state(receiver_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
      gst_element_set_state(sender_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return std::unexpected("pipelines did not start");
  }
  return {};
}

TwoSessions::~TwoSessions() {
  stopping_ = true;
  if (generator_.joinable()) generator_.join();
  if (sender_ != nullptr) gst_element_set_state(sender_, GST_STATE_NULL);
  if (receiver_ != nullptr) gst_element_set_state(receiver_, GST_STATE_NULL);
  rtp_link_.reset();
  rtcp_forward_.reset();
  rtcp_back_.reset();
  if (sender_ != nullptr) gst_object_unref(sender_);
  if (receiver_ != nullptr) gst_object_unref(receiver_);
  if (bwe_ != nullptr) gst_object_unref(bwe_);
}

void TwoSessions::set_fixed_send_rate(std::optional<std::uint32_t> rate_bps) {
  fixed_send_bps_ = rate_bps.value_or(0);
}

std::uint32_t TwoSessions::estimate() const {
  guint value = 0;
  g_object_get(bwe_, "estimated-bitrate", &value, nullptr);
  return value;
}

double TwoSessions::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

std::vector<TimedValue> TwoSessions::pacer_output() const {
  std::lock_guard lock(mutex_);
  return pacer_output_;
}

std::vector<TimedValue> TwoSessions::estimates() const {
  std::lock_guard lock(mutex_);
  return estimates_;
}

// The encoder stand-in: one frame every 33 ms, its size from the rate of the moment, pushed
// as one buffer list as a payloader would.
void TwoSessions::generate() {
  GstElement* gen = gst_bin_get_by_name(GST_BIN(sender_), "gen");
  guint16 seq = 0;
  guint16 twcc_seq = 0;
  const auto frame_time = std::chrono::microseconds(33333);
  auto next = std::chrono::steady_clock::now();
  double carry_bytes = 0;
  for (guint32 frame = 0; !stopping_; ++frame) {
    const std::uint32_t fixed = fixed_send_bps_.load();
    const double rate =
        fixed != 0 ? fixed
                   : std::min<double>(config_.send_cap_bps, config_.send_share * estimate());
    carry_bytes += rate / 8.0 / 30.0;
    const int packets = static_cast<int>(carry_bytes / kPayloadBytes);
    carry_bytes -= packets * static_cast<double>(kPayloadBytes);
    if (packets > 0) {
      GstBufferList* list = gst_buffer_list_new_sized(packets);
      for (int i = 0; i < packets; ++i) {
        gst_buffer_list_add(list, media_packet(seq++, twcc_seq++, frame * 3000, i == packets - 1));
      }
      gst_app_src_push_buffer_list(GST_APP_SRC(gen), list);
    }
    next += frame_time;
    std::this_thread::sleep_until(next);
  }
  gst_object_unref(gen);
}

}  // namespace rsrtp::test
