// Helpers of the retransmission sender's tests.
#include "rtp.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace rtxtest {

// Builds and inspects RTP buffers for the retransmission tests, and wraps a live appsrc-to-appsink
// pipeline around an element under test. load_rsrtp must run first so that the plug-in's elements
// can be made. Chain then parses its description and starts playing. A test pushes Packets in
// through make_packet, pulls them out through read_packet, and sends retransmission_request events
// upstream from the sink. Packet is the plain value used in both directions, so what was sent can
// be compared with what arrived field by field.
void load_rsrtp() {
  gst_init(nullptr, nullptr);
  // In-process, as the engine does: GStreamer's scanner process cannot load a plug-in
  // built with AddressSanitizer.
  GError* error = nullptr;
  // Loading the file registers the plug-in; on failure plugin is empty and the assertion prints
  // the error's message.
  auto plugin = gst::Ref<GstPlugin>::adopt(
      gst_plugin_load_file(ZELTRANE_PLUGIN_DIR "/libgstrsrtp.so", &error));
  ASSERT_TRUE(plugin) << (error ? error->message : "");
  // Looking it up by name then checks that the registry holds it as "rsrtp"; a failed assertion
  // returns from this helper only.
  plugin = gst::Ref<GstPlugin>::adopt(gst_plugin_load_by_name("rsrtp"));
  ASSERT_TRUE(plugin);
}

gst::MiniRef<GstBuffer> make_packet(const Packet& packet) {
  auto buffer = gst::MiniRef<GstBuffer>::adopt(
      gst_rtp_buffer_new_allocate(static_cast<guint>(packet.payload.size()), 0, 0));
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buffer.get(), GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_payload_type(&rtp, packet.payload_type);
  gst_rtp_buffer_set_ssrc(&rtp, packet.ssrc);
  gst_rtp_buffer_set_seq(&rtp, packet.seqnum);
  gst_rtp_buffer_set_timestamp(&rtp, packet.timestamp);
  gst_rtp_buffer_set_marker(&rtp, packet.marker);
  // An empty payload skips the copy, so no pointer into a zero-length payload is used.
  if (!packet.payload.empty())
    std::memcpy(gst_rtp_buffer_get_payload(&rtp), packet.payload.data(), packet.payload.size());
  gst_rtp_buffer_unmap(&rtp);
  // PTS follows the RTP timestamp at a 90 kHz clock: timestamp 900 gives 900 × 1 s / 90000 = 10
  // ms.
  GST_BUFFER_PTS(buffer.get()) = gst_util_uint64_scale(packet.timestamp, GST_SECOND, 90000);
  return buffer;
}

std::optional<Packet> read_packet(GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  // A buffer that does not parse as RTP yields nullopt rather than a Packet.
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return std::nullopt;
  Packet packet;
  packet.payload_type = gst_rtp_buffer_get_payload_type(&rtp);
  packet.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  packet.seqnum = gst_rtp_buffer_get_seq(&rtp);
  packet.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  packet.marker = gst_rtp_buffer_get_marker(&rtp);
  const auto* payload = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
  // The payload is copied while the buffer is still mapped, since the pointer is valid only until
  // unmap.
  packet.payload.assign(payload, payload + gst_rtp_buffer_get_payload_len(&rtp));
  gst_rtp_buffer_unmap(&rtp);
  return packet;
}

std::vector<uint8_t> payload_for(uint16_t seqnum, size_t size) {
  std::vector<uint8_t> payload(size);
  // Each byte is seqnum × 7 + i truncated to eight bits; for example, seqnum 40 and byte 0 give
  // 280 mod 256 = 24. Since 7 is odd, seqnums less than 256 apart start with different bytes.
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(seqnum * 7 + i);
  return payload;
}

GstStructure* map_structure(const char* name,
                            const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  GstStructure* map = gst_structure_new_empty(name);
  for (const auto& [key, value] : entries) {
    // Each key becomes its decimal text, so 96 becomes field "96", and a repeated key overwrites
    // the earlier value. The caller owns and must free the returned structure.
    gst_structure_set(map, std::to_string(key).c_str(), G_TYPE_UINT, value, nullptr);
  }
  return map;
}

GstEvent* retransmission_request(uint32_t ssrc, uint16_t seqnum) {
  return gst_event_new_custom(
      GST_EVENT_CUSTOM_UPSTREAM,
      gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, guint{seqnum}, "ssrc",
                        G_TYPE_UINT, guint{ssrc}, nullptr));
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // done is tried before the clock, so a condition that already holds returns true even with a
  // zero deadline. Otherwise it is polled every 5 ms until it holds or the deadline passes.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

gst::Ref<GstElement> element_named(GstElement* bin, const char* name) {
  return gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
}

Chain::Chain(const std::string& caps, const std::string& middle) {
  GError* error = nullptr;
  // max-buffers=0 leaves the sink's queue unbounded and sync=false hands buffers over without
  // waiting for the clock, so pushed packets queue until pulled.
  const std::string description = "appsrc name=src format=time caps=\"" + caps + "\" ! " + middle +
                                  " ! appsink name=sink sync=false max-buffers=0";
  pipeline_ = gst::Ref<GstElement>::adopt(gst_parse_launch(description.c_str(), &error));
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  // On a parse failure src_ and sink_ stay empty, and the destructor skips the state change.
  if (!pipeline_) return;
  src_ = element_named(pipeline_.get(), "src");
  sink_ = element_named(pipeline_.get(), "sink");
  EXPECT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
}

Chain::~Chain() {
  if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

GstElement* Chain::element(const char* name) const {
  auto found = element_named(pipeline_.get(), name);
  return found.get();  // the pipeline keeps it alive
}

void Chain::push(const Packet& packet) {
  auto buffer = make_packet(packet);
  // release hands the buffer's reference to appsrc; the assertion fails the test if the source
  // does not return GST_FLOW_OK.
  ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_.get()), buffer.release()), GST_FLOW_OK);
}

std::optional<Packet> Chain::pull(std::chrono::milliseconds deadline) {
  // The deadline becomes nanoseconds for the sink's timeout; a timeout or end of stream gives no
  // sample.
  auto sample = gst::MiniRef<GstSample>::adopt(gst_app_sink_try_pull_sample(
      GST_APP_SINK(sink_.get()),
      static_cast<GstClockTime>(std::chrono::nanoseconds(deadline).count())));
  if (!sample) return std::nullopt;
  return read_packet(gst_sample_get_buffer(sample.get()));
}

bool Chain::request(uint32_t ssrc, uint16_t seqnum) {
  auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(sink_.get(), "sink"));
  // The event leaves the sink's sink pad and travels upstream through the middle elements; the
  // result is whether it was handled.
  return gst_pad_push_event(pad.get(), retransmission_request(ssrc, seqnum));
}

}  // namespace rtxtest
