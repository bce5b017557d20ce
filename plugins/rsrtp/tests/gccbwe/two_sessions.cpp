// Two rtpbin sessions with TWCC joined by test links, the sender paced by rtpgccbwe.
#include "two_sessions.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace rsrtp::test {
namespace {

// Builds a sender pipeline whose rtpbin routes RTP through an rtpgccbwe pacer installed as its
// auxiliary sender, and a receiver pipeline with a second rtpbin, joined by three TestLinks: the
// shaped RTP path and two unshaped RTCP paths, forward and back. start builds both and then runs
// generate on its own thread, which pushes synthetic packets carrying a transport-wide sequence
// extension at 30 frames per second, sized from a fixed rate or the live estimate. Signal and
// probe callbacks record, under mutex_, each new estimate and each pacer output size with its
// elapsed time, and count feedback events; the accessors return copies of those records. Teardown
// stops the generator, then the pipelines, then the links.
constexpr const char* kTwccUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// Also the unit generate uses to turn bytes into a packet count.
constexpr guint kPayloadBytes = 1200;
// Must match the extmap-1 entry in rtp_caps so extension id 1 is read as the transport-wide
// sequence number.
constexpr guint8 kTwccId = 1;
constexpr guint32 kSsrc = 0x5eed;

std::string rtp_caps() {
  // The same caps go on the generator's appsrc and on the receiver's link_out, so both rtpbins see
  // one SSRC and one extension mapping.
  return std::string("application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,") +
         "payload=96,ssrc=(uint)" + std::to_string(kSsrc) + ",extmap-1=(string)" + kTwccUri;
}

using Element = gst::Ref<GstElement>;

Element make(const char* factory, const char* name) {
  return Element::adopt(gst_element_factory_make(factory, name));
}

Element live_appsrc(const char* name, const std::string& caps) {
  Element src = make("appsrc", name);
  if (!src) return src;
  auto c = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string(caps.c_str()));
  // do-timestamp gives each pushed buffer the pipeline's current running time; max-bytes 0 leaves
  // the appsrc queue unbounded.
  g_object_set(src.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
               "max-bytes", static_cast<guint64>(0), "caps", c.get(), nullptr);
  return src;
}

Element bridge_appsink(const char* name) {
  Element sink = make("appsink", name);
  // Buffers are passed on as they arrive rather than held to the clock, async FALSE lets the
  // pipeline reach PLAYING without a preroll here, and max-buffers 0 leaves its queue unbounded.
  if (sink) g_object_set(sink.get(), "sync", FALSE, "async", FALSE, "max-buffers", 0u, nullptr);
  return sink;
}

gst::Ref<GstPad> static_or_request_pad(GstElement* element, const char* name) {
  // rtpbin's session pads exist only once requested, while plain elements have static ones.
  if (GstPad* pad = gst_element_get_static_pad(element, name)) return gst::Ref<GstPad>::adopt(pad);
  return gst::Ref<GstPad>::adopt(gst_element_request_pad_simple(element, name));
}

bool link_request(GstElement* from, const char* from_pad, GstElement* to, const char* to_pad) {
  const auto src = static_or_request_pad(from, from_pad);
  const auto sink = static_or_request_pad(to, to_pad);
  return src && sink && gst_pad_link(src.get(), sink.get()) == GST_PAD_LINK_OK;
}

// Adds the elements to the bin, which keeps them; false if one of them could not be made.
bool add_all(GstElement* bin, std::initializer_list<const Element*> elements) {
  // Every element is checked before any is added, so a failure leaves the bin unchanged.
  for (const Element* element : elements) {
    if (!*element) return false;
  }
  for (const Element* element : elements) gst_bin_add(GST_BIN(bin), element->get());
  return true;
}

// rtpbin asks for the auxiliary sender of each session; ours is the pacer in a bin whose
// ghost pads carry the session's number, as rtpbin expects.
GstElement* aux_sender(GstElement*, guint session, gpointer data) {
  // data is the rtpgccbwe element made in build, so the probes and signals attached there follow
  // it into this bin.
  auto* bwe = static_cast<GstElement*>(data);
  GstElement* bin = gst_bin_new(nullptr);  // returned to rtpbin, which takes it
  gst_bin_add(GST_BIN(bin), bwe);
  const auto sink = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(bwe, "sink"));
  const auto src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(bwe, "src"));
  const std::string n = std::to_string(session);
  // The _N suffix ties the ghost pads to the session being set up.
  gst_element_add_pad(bin, gst_ghost_pad_new(("sink_" + n).c_str(), sink.get()));
  gst_element_add_pad(bin, gst_ghost_pad_new(("src_" + n).c_str(), src.get()));
  return bin;
}

void on_receiver_pad(GstElement*, GstPad* pad, gpointer data) {
  auto* pipeline = static_cast<GstElement*>(data);
  gchar* name = gst_pad_get_name(pad);
  // Only decoded RTP source pads get a sink; other new pads are left alone.
  const bool rtp = g_str_has_prefix(name, "recv_rtp_src");
  g_free(name);
  if (!rtp) return;
  const Element sink = make("fakesink", nullptr);
  if (!sink) return;
  g_object_set(sink.get(), "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink.get());
  // The pipeline is already running when rtpbin adds this pad, so the new sink must be brought up
  // to its state.
  gst_element_sync_state_with_parent(sink.get());
  const auto sink_pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(sink.get(), "sink"));
  gst_pad_link(pad, sink_pad.get());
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
  // The 16-bit transport-wide sequence number, big-endian, as the extension's two data bytes.
  const guint8 twcc[2] = {static_cast<guint8>(twcc_seq >> 8), static_cast<guint8>(twcc_seq)};
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, kTwccId, twcc, sizeof twcc);
  gst_rtp_buffer_unmap(&rtp);
  return buffer;
}

}  // namespace

TwoSessions::TwoSessions(SessionsConfig config)
    : config_(std::move(config)), started_(std::chrono::steady_clock::now()) {
  // 0 stands for no fixed rate; generate reads this field with load() on its own thread.
  fixed_send_bps_ = config_.fixed_send_bps.value_or(0);
}

std::expected<std::unique_ptr<TwoSessions>, std::string> TwoSessions::start(SessionsConfig config) {
  std::unique_ptr<TwoSessions> sessions(new TwoSessions(std::move(config)));
  if (auto built = sessions->build(); !built) return std::unexpected(built.error());
  // The generator starts only after build succeeds; on failure generator_ is not joinable and the
  // destructor skips the join.
  sessions->generator_ = std::thread([raw = sessions.get()] { raw->generate(); });
  return sessions;
}

std::expected<void, std::string> TwoSessions::build() {
  bwe_ = make("rtpgccbwe", nullptr);
  if (!bwe_) return std::unexpected("rtpgccbwe is not available");
  GstElement* bwe = bwe_.get();
  gst_util_set_object_arg(G_OBJECT(bwe), "estimator", config_.estimator.c_str());
  g_object_set(bwe, "min-bitrate", config_.min_bitrate, "max-bitrate", config_.max_bitrate,
               "estimated-bitrate", config_.initial_estimate, nullptr);
  // Seeding the record at time 0 means estimates() is never empty, so readers can take its front.
  estimates_.push_back({0, config_.initial_estimate});
  g_signal_connect(bwe, "notify::estimated-bitrate",
                   G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                     auto* self = static_cast<TwoSessions*>(data);
                     guint value = 0;
                     g_object_get(object, "estimated-bitrate", &value, nullptr);
                     // The notify can come from a streaming thread, hence the lock shared with the
                     // accessors.
                     std::lock_guard lock(self->mutex_);
                     self->estimates_.push_back({self->elapsed(), value});
                   }),
                   this);
  const auto bwe_src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(bwe, "src"));
  gst_pad_add_probe(
      bwe_src.get(), GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<TwoSessions*>(data);
        const auto size = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
        std::lock_guard lock(self->mutex_);
        self->pacer_output_.push_back({self->elapsed(), size});
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  gst_pad_add_probe(
      bwe_src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
        const GstStructure* s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
        if (s != nullptr && gst_structure_has_name(s, "RTPTWCCPackets")) {
          // Counts the feedback events the pacer's src pad receives from upstream.
          ++static_cast<TwoSessions*>(data)->feedback_events_;
        }
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);

  sender_ = Element::adopt(gst_pipeline_new("sender"));
  const Element rtpbin = make("rtpbin", "send_rtpbin");
  const Element gen = live_appsrc("gen", rtp_caps());
  const Element link_in = bridge_appsink("link_in");
  const Element rtcp_out = bridge_appsink("rtcp_out");
  const Element rtcp_in = live_appsrc("rtcp_in", "application/x-rtcp");
  if (!add_all(sender_.get(), {&rtpbin, &gen, &link_in, &rtcp_out, &rtcp_in})) {
    return std::unexpected("sender elements missing");
  }
  // Connected before the send pads are requested, since the session, and with it the request for
  // its auxiliary sender, is created then.
  g_signal_connect(rtpbin.get(), "request-aux-sender", G_CALLBACK(aux_sender), bwe);
  if (!link_request(gen.get(), "src", rtpbin.get(), "send_rtp_sink_0") ||
      !link_request(rtpbin.get(), "send_rtp_src_0", link_in.get(), "sink") ||
      !link_request(rtpbin.get(), "send_rtcp_src_0", rtcp_out.get(), "sink") ||
      !link_request(rtcp_in.get(), "src", rtpbin.get(), "recv_rtcp_sink_0")) {
    return std::unexpected("sender links failed");
  }

  receiver_ = Element::adopt(gst_pipeline_new("receiver"));
  const Element rtpbin2 = make("rtpbin", "recv_rtpbin");
  const Element link_out = live_appsrc("link_out", rtp_caps());
  const Element rtcp_in2 = live_appsrc("rtcp_in2", "application/x-rtcp");
  const Element rtcp_back = bridge_appsink("rtcp_back");
  if (!add_all(receiver_.get(), {&rtpbin2, &link_out, &rtcp_in2, &rtcp_back})) {
    return std::unexpected("receiver elements missing");
  }
  g_signal_connect(rtpbin2.get(), "pad-added", G_CALLBACK(on_receiver_pad), receiver_.get());
  if (!link_request(link_out.get(), "src", rtpbin2.get(), "recv_rtp_sink_0") ||
      !link_request(rtcp_in2.get(), "src", rtpbin2.get(), "recv_rtcp_sink_0") ||
      !link_request(rtpbin2.get(), "send_rtcp_src_0", rtcp_back.get(), "sink")) {
    return std::unexpected("receiver links failed");
  }

  // Only the RTP path takes the shaped configuration; RTCP travels unlimited with the same delay
  // and a 1 MiB queue.
  rtp_link_ = std::make_unique<TestLink>(GST_APP_SINK(link_in.get()), GST_APP_SRC(link_out.get()),
                                         config_.link);
  LinkConfig plain;
  plain.delay = config_.link.delay;
  plain.queue_bytes = 1 << 20;
  rtcp_forward_ =
      std::make_unique<TestLink>(GST_APP_SINK(rtcp_out.get()), GST_APP_SRC(rtcp_in2.get()), plain);
  rtcp_back_ =
      std::make_unique<TestLink>(GST_APP_SINK(rtcp_back.get()), GST_APP_SRC(rtcp_in.get()), plain);

  // The receiver starts first so it is ready when the sender's first packets cross the link.
  if (gst_element_set_state(receiver_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
      gst_element_set_state(sender_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return std::unexpected("pipelines did not start");
  }
  return {};
}

TwoSessions::~TwoSessions() {
  // generate sees this on its next frame, so the join waits at most about one frame time.
  stopping_ = true;
  if (generator_.joinable()) generator_.join();
  if (sender_) gst_element_set_state(sender_.get(), GST_STATE_NULL);
  if (receiver_) gst_element_set_state(receiver_.get(), GST_STATE_NULL);
  // The links push into the pipelines' appsrcs: they stop before the pipelines go.
  rtp_link_.reset();
  rtcp_forward_.reset();
  rtcp_back_.reset();
}

void TwoSessions::set_fixed_send_rate(std::optional<std::uint32_t> rate_bps) {
  fixed_send_bps_ = rate_bps.value_or(0);
}

std::uint32_t TwoSessions::estimate() const {
  guint value = 0;
  // Read live from the element, not from estimates_, so it reflects the current value even between
  // notifications.
  g_object_get(bwe_.get(), "estimated-bitrate", &value, nullptr);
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
  const auto gen = Element::adopt(gst_bin_get_by_name(GST_BIN(sender_.get()), "gen"));
  guint16 seq = 0;
  guint16 twcc_seq = 0;
  const auto frame_time = std::chrono::microseconds(33333);
  // Sleeping to an absolute schedule keeps a late wakeup from shifting all later frames.
  auto next = std::chrono::steady_clock::now();
  double carry_bytes = 0;
  for (guint32 frame = 0; !stopping_; ++frame) {
    const std::uint32_t fixed = fixed_send_bps_.load();
    // Without a fixed rate the sender uses send_share of the estimate, capped at send_cap_bps.
    const double rate =
        fixed != 0 ? fixed
                   : std::min<double>(config_.send_cap_bps, config_.send_share * estimate());
    // Fractions of a packet carry over: at 250 kbit/s a frame is worth about 1041.7 bytes, so
    // frame 0 sends nothing and frame 1 sends one packet, keeping 883.3 bytes.
    carry_bytes += rate / 8.0 / 30.0;
    const int packets = static_cast<int>(carry_bytes / kPayloadBytes);
    carry_bytes -= packets * static_cast<double>(kPayloadBytes);
    if (packets > 0) {
      GstBufferList* list = gst_buffer_list_new_sized(packets);
      for (int i = 0; i < packets; ++i) {
        // The RTP timestamp steps 3000 per frame at the 90 kHz clock rate, and the marker closes
        // each frame.
        gst_buffer_list_add(list, media_packet(seq++, twcc_seq++, frame * 3000, i == packets - 1));
      }
      gst_app_src_push_buffer_list(GST_APP_SRC(gen.get()), list);
    }
    next += frame_time;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace rsrtp::test
