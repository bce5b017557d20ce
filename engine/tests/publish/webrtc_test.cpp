// Publication's views of a real WebRTC session on loopback: the packet counters along the ICE
// and DTLS stack, and the statistics summary read from get-stats.
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "gst/element.hpp"
#include "gst/factory.hpp"
#include "publish/stats.hpp"
#include "publish/transport.hpp"
#include "session.hpp"

namespace {

class WebrtcTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// How many elements inside `bin` the transport observer should count on.
size_t observed_elements(GstElement* bin) {
  size_t count = 0;
  GstIterator* iterator = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(iterator, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    for (const char* name : {"nicesrc", "nicesink", "dtlssrtpdec", "dtlsdec", "dtlsenc"})
      count += gst::made_by(element, name) ? 1 : 0;
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(iterator);
  return count;
}

// Buffers counted on the observer's pads by probes of the test's own, keyed as the
// observer's JSON is.
struct ReferenceCounts {
  std::mutex mutex;
  nlohmann::json counts = {
      {"nice", 0}, {"dtlsBin", 0}, {"dtlsDecrypt", 0}, {"dtlsEncrypt", 0}, {"niceSent", 0}};
};

struct ReferenceProbe {
  ReferenceCounts* reference;
  const char* key;
};

GstPadProbeReturn count_reference(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* probe = static_cast<ReferenceProbe*>(data);
  std::lock_guard lock(probe->reference->mutex);
  probe->reference->counts[probe->key] = probe->reference->counts[probe->key].get<uint64_t>() + 1;
  return GST_PAD_PROBE_OK;
}

// Connected before the observer, so for every element this probe sees a buffer first.
void add_reference_probe(GstBin*, GstBin*, GstElement* element, gpointer data) {
  struct Point {
    const char* factory;
    const char* pad;
    const char* key;
  };
  constexpr Point kPoints[] = {{"nicesrc", "src", "nice"},
                               {"dtlssrtpdec", "sink", "dtlsBin"},
                               {"dtlsdec", "sink", "dtlsDecrypt"},
                               {"dtlsenc", "src", "dtlsEncrypt"},
                               {"nicesink", "sink", "niceSent"}};
  for (const Point& point : kPoints) {
    if (!gst::made_by(element, point.factory)) continue;
    auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(element, point.pad));
    ASSERT_TRUE(pad) << point.factory;
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count_reference,
                      new ReferenceProbe{static_cast<ReferenceCounts*>(data), point.key},
                      [](gpointer probe) { delete static_cast<ReferenceProbe*>(probe); });
  }
}

TEST_F(WebrtcTest, TransportCountersFollowPacketsThroughIceAndDtls) {
  ReferenceCounts reference;
  auto session = std::make_unique<test::Session>();
  g_signal_connect(session->sender(), "deep-element-added", G_CALLBACK(add_reference_probe),
                   &reference);
  // As a peer does: observed while its bin is built, before any transport exists, so every
  // element reaches it through "deep-element-added", right after the reference's probe.
  auto early = publish::observe_transport(session->sender());
  ASSERT_EQ(early->instrumented(), 0u);
  ASSERT_TRUE(session->connect());
  ASSERT_TRUE(test::wait_for(
      [&] { return session->state() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED; }));
  // Observed once everything exists: found by the walk alone.
  auto late = publish::observe_transport(session->sender());
  const size_t elements = observed_elements(session->sender());
  EXPECT_GE(elements, 5u);
  EXPECT_EQ(early->instrumented(), elements);
  EXPECT_EQ(late->instrumented(), elements);

  const auto all_counted = [](const publish::TransportCounters& counters) {
    return counters.nice > 0 && counters.dtls_bin > 0 && counters.dtls_decrypt > 0 &&
           counters.dtls_encrypt > 0 && counters.nice_sent > 0;
  };
  EXPECT_TRUE(test::wait_for([&] { return all_counted(*early); })) << early->to_json().dump();
  // After the handshake only media passes: the DTLS elements see no more packets.
  EXPECT_TRUE(test::wait_for([&] { return late->nice > 0 && late->nice_sent > 0; }))
      << late->to_json().dump();

  // Once nothing flows, every buffer was counted exactly once.
  session.reset();
  {
    std::lock_guard lock(reference.mutex);
    EXPECT_EQ(early->to_json(), reference.counts);
  }
  EXPECT_LE(late->nice_sent.load(), early->nice_sent.load());

  const auto json = early->to_json();
  EXPECT_EQ(json.size(), 5u);
  for (const char* key : {"nice", "dtlsBin", "dtlsDecrypt", "dtlsEncrypt", "niceSent"}) {
    EXPECT_TRUE(json.contains(key) && json[key].is_number_unsigned()) << key;
  }
}

TEST_F(WebrtcTest, PeerStatsOfARealSession) {
  test::Session session;
  ASSERT_TRUE(session.connect());
  ASSERT_TRUE(test::wait_for(
      [&] { return session.state() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED; }));
  nlohmann::json stats;
  // A receiving webrtcbin sends no receiver reports that would give a round-trip time here;
  // the table below covers those fields.
  const bool complete = test::wait_for([&] {
    auto reply = session.stats();
    stats = publish::peer_stats(gst_promise_get_reply(reply.get()));
    return stats.value("packetsSent", 0u) > 0 && stats.contains("remoteCandidateAddress");
  });
  if (!complete) {
    auto reply = session.stats();
    gst::CString text(gst_structure_to_string(gst_promise_get_reply(reply.get())));
    ADD_FAILURE() << stats.dump() << "\n" << text.get();
    return;
  }
  EXPECT_GT(stats["bytesSent"].get<uint64_t>(), 0u);
  for (const std::string prefix : {"local", "remote"}) {
    EXPECT_TRUE(stats[prefix + "CandidateAddress"].is_string()) << stats.dump();
    EXPECT_TRUE(stats[prefix + "CandidateLoopback"].is_boolean()) << stats.dump();
    EXPECT_GT(stats[prefix + "CandidatePort"].get<uint64_t>(), 0u);
    EXPECT_EQ(stats[prefix + "CandidateProtocol"], "udp");
    EXPECT_TRUE(stats[prefix + "CandidateType"].is_string());
  }
  const auto address = stats["localCandidateAddress"].get<std::string>();
  EXPECT_EQ(stats["localCandidateLoopback"], address.starts_with("127.") || address == "::1");
}

// A statistics entry of `type` with the given extra fields, stored under `id`.
void put(GstStructure* stats, const char* id, GstWebRTCStatsType type, GstStructure* entry) {
  gst_structure_set(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, type, nullptr);
  gst_structure_set(stats, id, GST_TYPE_STRUCTURE, entry, nullptr);
  gst_structure_free(entry);
}

TEST_F(WebrtcTest, PeerStatsPicksTheSelectedPairAndCanonicalAddresses) {
  GstStructure* stats = gst_structure_new_empty("application/x-webrtc-stats");
  put(stats, "out-1", GST_WEBRTC_STATS_OUTBOUND_RTP,
      gst_structure_new("out", "bytes-sent", G_TYPE_UINT64, guint64{100}, "packets-sent",
                        G_TYPE_UINT64, guint64{3}, "frames-sent", G_TYPE_UINT, 7u, nullptr));
  // A later entry of the same kind replaces the earlier values; a wrongly typed one does not.
  put(stats, "out-2", GST_WEBRTC_STATS_OUTBOUND_RTP,
      gst_structure_new("out", "bytes-sent", G_TYPE_UINT64, guint64{200}, nullptr));
  put(stats, "remote-in", GST_WEBRTC_STATS_REMOTE_INBOUND_RTP,
      gst_structure_new("in", "round-trip-time", G_TYPE_DOUBLE, 0.25, "jitter", G_TYPE_DOUBLE, 0.01,
                        "packets-lost", G_TYPE_INT64, gint64{-2}, nullptr));
  put(stats, "transport-a", GST_WEBRTC_STATS_TRANSPORT,
      gst_structure_new("t", "selected-candidate-pair-id", G_TYPE_STRING, "missing", nullptr));
  put(stats, "transport-b", GST_WEBRTC_STATS_TRANSPORT,
      gst_structure_new("t", "selected-candidate-pair-id", G_TYPE_STRING, "pair", nullptr));
  put(stats, "pair", GST_WEBRTC_STATS_CANDIDATE_PAIR,
      gst_structure_new("p", "local-candidate-id", G_TYPE_STRING, "local", "remote-candidate-id",
                        G_TYPE_STRING, "remote", nullptr));
  put(stats, "local", GST_WEBRTC_STATS_LOCAL_CANDIDATE,
      gst_structure_new("c", "address", G_TYPE_STRING, "0:0:0::1", "port", G_TYPE_UINT, 5000u,
                        "candidate-type", G_TYPE_STRING, "host", "protocol", G_TYPE_STRING, "udp",
                        nullptr));
  put(stats, "remote", GST_WEBRTC_STATS_REMOTE_CANDIDATE,
      gst_structure_new("c", "address", G_TYPE_STRING, "viewer.local", "port", G_TYPE_UINT, 6000u,
                        nullptr));
  // Not a statistics entry: no type of the enumeration.
  GstStructure* stray = gst_structure_new("x", "type", G_TYPE_STRING, "outbound-rtp", "bytes-sent",
                                          G_TYPE_UINT64, guint64{999}, nullptr);
  gst_structure_set(stats, "stray", GST_TYPE_STRUCTURE, stray, nullptr);
  gst_structure_free(stray);
  gst_structure_set(stats, "number", G_TYPE_INT, 5, nullptr);

  const auto summary = publish::peer_stats(stats);
  gst_structure_free(stats);
  const nlohmann::json expected = {
      {"bytesSent", 200u},
      {"packetsSent", 3u},
      {"currentRoundTripTime", 0.25},
      {"jitter", 0.01},
      {"packetsLost", -2},
      {"localCandidateAddress", "::1"},
      {"localCandidateLoopback", true},
      {"localCandidatePort", 5000u},
      {"localCandidateType", "host"},
      {"localCandidateProtocol", "udp"},
      {"remoteCandidatePort", 6000u},
  };
  EXPECT_EQ(summary, expected) << summary.dump();
  EXPECT_EQ(publish::peer_stats(nullptr), nlohmann::json::object());
}

}  // namespace
