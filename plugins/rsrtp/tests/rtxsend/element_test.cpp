// Our rtprtxsend in real pipelines: packets lost on the way are recovered by GStreamer's
// own rtprtxreceive, retransmissions have the RFC 4588 form and follow the maps, the
// history bounds hold, and the pending-work bound drops and reports what does not fit.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "rtp.hpp"

namespace {

using rtxtest::Chain;
using rtxtest::Packet;

// The media SSRC for most cases; in decimal it is 287454020, the key that the ssrc-map case below
// maps.
constexpr uint32_t kSsrc = 0x11223344;
constexpr const char* kVideoCaps =
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96";
// Retransmissions of payload type 96 leave as 97, which is how several probes and checks below
// tell a retransmission from an original.
constexpr const char* kPtMap = "payload-type-map=\"application/x-rtp-pt-map,96=(uint)97\"";

class RtxSend : public testing::Test {
 protected:
  static void SetUpTestSuite() { rtxtest::load_rsrtp(); }

  // Builds an original packet whose payload comes from its sequence number and size, so a
  // retransmission can be compared with it byte for byte.
  static Packet original(uint16_t seqnum, uint32_t timestamp = 0, size_t size = 100,
                         uint32_t ssrc = kSsrc, uint8_t payload_type = 96) {
    // The marker is set on every third sequence number (0, 3, 6, …), so the marker checks compare
    // packets with both marker values.
    return {
        payload_type, ssrc, seqnum, timestamp, seqnum % 3 == 0, rtxtest::payload_for(seqnum, size)};
  }

  static guint uint_property(GstElement* element, const char* name) {
    guint value = 0;
    g_object_get(element, name, &value, nullptr);
    return value;
  }

  // A retransmission counts as sent once its push has returned, which may be just after
  // the sink received it: waits (bounded) for the count to reach `expected`.
  static guint sent_count(GstElement* element, guint expected) {
    // Bounded at 10 s; the count is read again afterwards, so on a timeout the caller gets the
    // lower value and its EXPECT_EQ fails instead of hanging.
    rtxtest::wait_for([&] { return uint_property(element, "num-rtx-packets") >= expected; },
                      std::chrono::seconds(10));
    return uint_property(element, "num-rtx-packets");
  }

  // Pulls packets until `count` arrived or one is missing.
  static std::vector<Packet> pull_all(Chain& chain, size_t count) {
    // Stops at the first pull that yields nothing, so the result may hold fewer than `count`
    // packets; callers assert on its size.
    std::vector<Packet> packets;
    while (packets.size() < count) {
      auto packet = chain.pull();
      if (!packet) break;
      packets.push_back(std::move(*packet));
    }
    return packets;
  }
};

// Drops the original packets with the listed sequence numbers on their way to the receiver.
GstPadProbeReturn drop_listed(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // The set belongs to the test and is declared before the Chain, so it outlives the chain that
  // runs this probe.
  const auto& lost = *static_cast<const std::set<uint16_t>*>(data);
  auto packet = rtxtest::read_packet(GST_PAD_PROBE_INFO_BUFFER(info));
  // Only payload type 96 is dropped, so the retransmissions (97) for the same packets reach
  // rtprtxreceive even if their own sequence numbers collide with listed ones.
  if (packet && packet->payload_type == 96 && lost.contains(packet->seqnum))
    return GST_PAD_PROBE_DROP;
  return GST_PAD_PROBE_OK;
}

TEST_F(RtxSend, LostPacketsAreRecoveredByTheStockReceiver) {
  // Sequence numbers wrap inside the run, and the loss hits both sides of the wrap.
  const std::set<uint16_t> lost = {65532, 65535, 0, 3};
  // rtprtxsend feeds rtprtxreceive directly, both with the same 96→97 map; the receiver turns
  // retransmissions back into payload-type-96 packets.
  Chain chain(kVideoCaps,
              std::string("rtprtxsend name=rtx ") + kPtMap + " ! rtprtxreceive name=rx " + kPtMap);
  auto rx_sink = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(chain.element("rx"), "sink"));
  // The probe only reads the set; the const_cast is needed because probe user data is a plain
  // gpointer.
  gst_pad_add_probe(rx_sink.get(), GST_PAD_PROBE_TYPE_BUFFER, drop_listed,
                    const_cast<std::set<uint16_t>*>(&lost), nullptr);

  std::map<uint16_t, Packet> sent;
  // i = 0..19 gives 65530…65535 then 0…13: the wrap comes after six packets, with timestamps 3000
  // apart.
  for (uint32_t i = 0; i < 20; ++i) {
    const auto seqnum = static_cast<uint16_t>(65530 + i);
    sent[seqnum] = original(seqnum, 3000 * i);
    chain.push(sent[seqnum]);
  }
  // 20 sent minus 4 dropped: 16 originals must arrive before any request is made.
  auto arrived = pull_all(chain, sent.size() - lost.size());
  ASSERT_EQ(arrived.size(), sent.size() - lost.size());
  for (const auto& packet : arrived) EXPECT_FALSE(lost.contains(packet.seqnum));

  // Each lost packet is requested once, in set order (0, 3, 65532, 65535).
  for (uint16_t seqnum : lost) EXPECT_TRUE(chain.request(kSsrc, seqnum));
  auto recovered = pull_all(chain, lost.size());
  ASSERT_EQ(recovered.size(), lost.size());
  std::set<uint16_t> seen;
  // Recovered packets are matched to the originals through the sequence number that rtprtxreceive
  // restored.
  for (const auto& packet : recovered) {
    ASSERT_TRUE(lost.contains(packet.seqnum)) << packet.seqnum;
    const Packet& expected = sent[packet.seqnum];
    EXPECT_EQ(packet.payload_type, 96);
    EXPECT_EQ(packet.ssrc, kSsrc);
    EXPECT_EQ(packet.timestamp, expected.timestamp);
    EXPECT_EQ(packet.marker, expected.marker);
    EXPECT_EQ(packet.payload, expected.payload);
    seen.insert(packet.seqnum);
  }
  // Together with the size check above, this shows that each lost packet came back exactly once.
  EXPECT_EQ(seen, lost);
  EXPECT_EQ(uint_property(chain.element("rtx"), "num-rtx-requests"), lost.size());
  EXPECT_EQ(sent_count(chain.element("rtx"), lost.size()), lost.size());
}

// ---- retransmission form and maps ----

struct MapCase {
  const char* name;
  std::string properties;
  std::vector<Packet> originals;
  // Requests are sent in this order after all originals have passed.
  std::vector<std::pair<uint32_t, uint16_t>> requests;  // (ssrc, seqnum)
  // Expected retransmissions in order: media SSRC, original seqnum, retransmission pt.
  std::vector<std::tuple<uint32_t, uint16_t, uint8_t>> expected;
  // The retransmission SSRC is only checked against a fixed value when this is set.
  std::optional<uint32_t> rtx_ssrc;  // fixed by "ssrc-map", else random
  // Whether a retransmission request should pass through rtprtxsend and reach the source's pad.
  bool forwarded_upstream = false;
};

// Counts retransmission request events that reach the appsrc, i.e. requests that rtprtxsend passed
// upstream.
GstPadProbeReturn count_requests(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (gst_event_has_name(event, "GstRTPRetransmissionRequest"))
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

class RtxSendMaps : public RtxSend, public testing::WithParamInterface<MapCase> {};

TEST_P(RtxSendMaps, RetransmissionsFollowTheMaps) {
  const MapCase& c = GetParam();
  Chain chain(kVideoCaps, "rtprtxsend name=rtx " + c.properties);
  std::atomic<int> upstream{0};
  // The probe sits on the appsrc's output, upstream of rtprtxsend.
  auto src_pad = gst::Ref<GstPad>::adopt(
      gst_element_get_static_pad(rtxtest::element_named(chain.pipeline(), "src").get(), "src"));
  gst_pad_add_probe(src_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, count_requests, &upstream,
                    nullptr);
  for (const auto& packet : c.originals) chain.push(packet);
  // All originals must pass before requesting, so the history holds them when the requests arrive.
  ASSERT_EQ(pull_all(chain, c.originals.size()).size(), c.originals.size());
  for (const auto& [ssrc, seqnum] : c.requests) chain.request(ssrc, seqnum);

  auto retransmitted = pull_all(chain, c.expected.size());
  ASSERT_EQ(retransmitted.size(), c.expected.size());
  // A 200 ms quiet period shows that no request produced more retransmissions than expected.
  EXPECT_FALSE(chain.pull(std::chrono::milliseconds(200))) << "unexpected retransmission";
  std::map<uint32_t, uint32_t> rtx_ssrc_of;
  std::map<uint32_t, uint16_t> next_seqnum;
  for (size_t i = 0; i < c.expected.size(); ++i) {
    const auto& [media_ssrc, seqnum, rtx_pt] = c.expected[i];
    const Packet& rtx = retransmitted[i];
    const Packet* source = nullptr;
    // The source is found by SSRC and sequence number, since two streams may share a sequence
    // number range.
    for (const auto& packet : c.originals) {
      if (packet.ssrc == media_ssrc && packet.seqnum == seqnum) source = &packet;
    }
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(rtx.payload_type, rtx_pt);
    EXPECT_EQ(rtx.timestamp, source->timestamp);
    EXPECT_EQ(rtx.marker, source->marker);
    // RFC 4588 form: the original sequence number in two bytes, high byte first, then the original
    // payload, so a 40-byte payload becomes 42.
    ASSERT_EQ(rtx.payload.size(), source->payload.size() + 2);
    EXPECT_EQ((rtx.payload[0] << 8) | rtx.payload[1], seqnum) << "original sequence number";
    EXPECT_TRUE(
        std::equal(source->payload.begin(), source->payload.end(), rtx.payload.begin() + 2));
    // The retransmission must never reuse the media SSRC, whether it is random or mapped.
    EXPECT_NE(rtx.ssrc, media_ssrc);
    if (c.rtx_ssrc) {
      EXPECT_EQ(rtx.ssrc, *c.rtx_ssrc);
    }
    // One retransmission SSRC per media SSRC, with consecutive sequence numbers.
    auto [known, fresh] = rtx_ssrc_of.emplace(media_ssrc, rtx.ssrc);
    // emplace keeps the first SSRC seen for a media SSRC, so a later retransmission with a
    // different one fails here.
    EXPECT_EQ(known->second, rtx.ssrc);
    if (!fresh) {
      // The first retransmission on an SSRC may start anywhere; each later one must follow the
      // previous one by one.
      EXPECT_EQ(rtx.seqnum, next_seqnum[rtx.ssrc]);
    }
    // The uint16_t cast makes 65535 + 1 wrap to 0, as RTP sequence numbers do.
    next_seqnum[rtx.ssrc] = static_cast<uint16_t>(rtx.seqnum + 1);
  }
  // With two media streams their retransmission streams must also have distinct SSRCs.
  if (rtx_ssrc_of.size() == 2) {
    EXPECT_NE(rtx_ssrc_of.begin()->second, rtx_ssrc_of.rbegin()->second);
  }
  // True only when a request reached the appsrc; cases that rtprtxsend handles must not forward
  // anything.
  EXPECT_EQ(upstream.load() > 0, c.forwarded_upstream);
  // Every request is counted, including ones that produce no retransmission or go upstream.
  EXPECT_EQ(uint_property(chain.element("rtx"), "num-rtx-requests"), c.requests.size());
  EXPECT_EQ(sent_count(chain.element("rtx"), c.expected.size()), c.expected.size());
}

// Packets are `count` consecutive sequence numbers from `first`, timestamps 9000 apart, marker on
// odd indices and payload sizes 40, 41, … so each packet differs.
std::vector<Packet> stream(uint32_t ssrc, uint8_t payload_type, uint16_t first, int count) {
  std::vector<Packet> packets;
  for (int i = 0; i < count; ++i) {
    const auto seqnum = static_cast<uint16_t>(first + i);
    packets.push_back(
        {payload_type, ssrc, seqnum, 9000u * i, i % 2 == 1, rtxtest::payload_for(seqnum, 40 + i)});
  }
  return packets;
}

std::vector<Packet> joined(std::vector<Packet> a, const std::vector<Packet>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Retransmissions come out in request order (12, 17, 10), not in sequence order. A payload type
// that is not in the map (98) is not kept, so its request goes upstream. Sequence number 9 was
// never sent and is dropped silently, while 1 is still served. An unknown SSRC goes upstream, and
// 48879 is the ssrc-map value for the media SSRC.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtxSendMaps,
    testing::Values(MapCase{"RandomRetransmissionSsrc",
                            kPtMap,
                            stream(kSsrc, 96, 10, 8),
                            {{kSsrc, 12}, {kSsrc, 17}, {kSsrc, 10}},
                            {{kSsrc, 12, 97}, {kSsrc, 17, 97}, {kSsrc, 10, 97}},
                            std::nullopt,
                            false},
                    MapCase{"SsrcMapChoosesTheRetransmissionSsrc",
                            std::string(kPtMap) +
                                " ssrc-map=\"application/x-rtp-ssrc-map,287454020=(uint)48879\"",
                            stream(kSsrc, 96, 500, 4),
                            {{kSsrc, 501}, {kSsrc, 503}},
                            {{kSsrc, 501, 97}, {kSsrc, 503, 97}},
                            48879u,
                            false},
                    MapCase{
                        "TwoStreamsTwoPayloadTypes",
                        "payload-type-map=\"application/x-rtp-pt-map,96=(uint)97,100=(uint)101\"",
                        joined(stream(kSsrc, 96, 1, 4), stream(0x55667788, 100, 7000, 4)),
                        {{0x55667788, 7002}, {kSsrc, 2}, {0x55667788, 7003}},
                        {{0x55667788, 7002, 101}, {kSsrc, 2, 97}, {0x55667788, 7003, 101}},
                        std::nullopt,
                        false},
                    MapCase{"PayloadTypeOutsideTheMapIsNotKept",
                            kPtMap,
                            stream(kSsrc, 98, 1, 4),
                            {{kSsrc, 2}},
                            {},
                            std::nullopt,
                            true},
                    MapCase{"UnknownSequenceNumberIsIgnored",
                            kPtMap,
                            stream(kSsrc, 96, 1, 4),
                            {{kSsrc, 9}, {kSsrc, 1}},
                            {{kSsrc, 1, 97}},
                            std::nullopt,
                            false},
                    MapCase{"ForeignSsrcGoesUpstream",
                            kPtMap,
                            stream(kSsrc, 96, 1, 4),
                            {{0x01020304, 2}},
                            {},
                            std::nullopt,
                            true}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

// ---- history bounds ----

struct HistoryCase {
  // Names the case in test output.
  const char* name;
  std::string properties;
  const char* caps;
  std::set<uint16_t> retransmitted;  // of packets 0..9, 50 ms apart in RTP time
};

class RtxSendHistory : public RtxSend, public testing::WithParamInterface<HistoryCase> {};

// Ten originals are pushed and all ten are requested; only those still in the history come back.
TEST_P(RtxSendHistory, OnlyKeptPacketsAreRetransmitted) {
  const HistoryCase& c = GetParam();
  Chain chain(c.caps, std::string("rtprtxsend name=rtx ") + kPtMap + " " + c.properties);
  // 4500 ticks at 90 kHz is 50 ms, so packets 0…9 lie at 0…450 ms of RTP time.
  for (uint16_t i = 0; i < 10; ++i) chain.push(original(i, 4500u * i));
  ASSERT_EQ(pull_all(chain, 10).size(), 10u);
  for (uint16_t i = 0; i < 10; ++i) chain.request(kSsrc, i);
  auto retransmitted = pull_all(chain, c.retransmitted.size());
  EXPECT_FALSE(chain.pull(std::chrono::milliseconds(200))) << "unexpected retransmission";
  std::set<uint16_t> seen;
  for (const auto& packet : retransmitted)
    seen.insert(static_cast<uint16_t>((packet.payload[0] << 8) | packet.payload[1]));
  EXPECT_EQ(seen, c.retransmitted);
}

// Caps without clock-rate, so a time bound can only work through clock-rate-map.
constexpr const char* kCapsWithoutRate = "application/x-rtp,media=video,payload=96";

// Default, packet-bound and unbounded cases keep 10, 4 and 10 packets. Without any clock rate the
// 100 ms bound is not applied, so all ten stay. For the last case, 300 ms back from 450 would keep
// packets 3…9, but the packet bound of 2 leaves only 8 and 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtxSendHistory,
    testing::Values(
        HistoryCase{"DefaultKeepsAHundredPackets", "", kVideoCaps, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        HistoryCase{"PacketBound", "max-size-packets=4", kVideoCaps, {6, 7, 8, 9}},
        HistoryCase{
            "UnboundedPackets", "max-size-packets=0", kVideoCaps, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // 100 ms back from the newest packet at 450 ms keeps 350, 400 and 450 ms.
        HistoryCase{"TimeBoundWithCapsClockRate", "max-size-time=100", kVideoCaps, {7, 8, 9}},
        HistoryCase{
            "TimeBoundWithClockRateMap",
            "max-size-time=100 clock-rate-map=\"application/x-rtp-clock-rate-map,96=(uint)90000\"",
            kCapsWithoutRate,
            {7, 8, 9}},
        HistoryCase{"TimeBoundNeedsAClockRate",
                    "max-size-time=100",
                    kCapsWithoutRate,
                    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        HistoryCase{
            "TighterOfBothBounds", "max-size-time=300 max-size-packets=2", kVideoCaps, {8, 9}}),
    [](const testing::TestParamInfo<HistoryCase>& info) { return std::string(info.param.name); });

// ---- pending-work bound ----

// Holds retransmissions (payload type 97) at the sender's output; originals pass.
GstPadProbeReturn hold_retransmissions(GstPad*, GstPadProbeInfo* info, gpointer) {
  // On a blocking probe, OK keeps the retransmission's push blocked for as long as the probe is
  // installed, while PASS lets originals through without blocking.
  auto packet = rtxtest::read_packet(GST_PAD_PROBE_INFO_BUFFER(info));
  return packet && packet->payload_type == 97 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_PASS;
}

struct OverflowCase {
  const char* name;
  // The max-pending-bytes value; 0 means no bound.
  guint limit;
  // How many of the five 114-byte retransmissions fit under `limit`.
  guint fitting;  // of 5 requests, while nothing can leave
};

class RtxSendPending : public RtxSend, public testing::WithParamInterface<OverflowCase> {};

// Each retransmission is 12 + 2 + 100 = 114 bytes.
constexpr guint kRtxSize = 114;

// While the first retransmission is held at the output, each further request either queues or
// overflows, and the counters must follow it request by request.
TEST_P(RtxSendPending, OverflowFiresExactlyWhenTheBoundIsCrossed) {
  const OverflowCase& c = GetParam();
  Chain chain(kVideoCaps, std::string("rtprtxsend name=rtx ") + kPtMap);
  GstElement* rtx = chain.element("rtx");
  g_object_set(rtx, "max-pending-bytes", c.limit, nullptr);
  std::atomic<int> overflows{0};
  // The unary + turns the captureless lambda into a function pointer for G_CALLBACK.
  g_signal_connect(rtx, "pending-queue-overflow", G_CALLBACK(+[](GstElement*, gpointer data) {
                     static_cast<std::atomic<int>*>(data)->fetch_add(1);
                   }),
                   &overflows);
  for (uint16_t i = 0; i < 5; ++i) chain.push(original(i));
  ASSERT_EQ(pull_all(chain, 5).size(), 5u);

  auto out = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(rtx, "src"));
  // Installed only after the originals have passed, so only retransmissions are held.
  const gulong hold = gst_pad_add_probe(
      out.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BLOCK),
      hold_retransmissions, nullptr, nullptr);
  // Requests are handled on the requesting thread, so each one's effect is visible when
  // it returns; the packet held at the output still counts as pending.
  for (uint16_t i = 0; i < 5; ++i) {
    chain.request(kSsrc, i);
    // For ExactlyThree (limit 342), requests 0, 1 and 2 give 114, 228 and 342 bytes; requests 3
    // and 4 leave 342 and raise the overflow count to 1 and then 2.
    const guint queued = std::min<guint>(i + 1, c.fitting);
    EXPECT_EQ(uint_property(rtx, "pending-bytes"), queued * kRtxSize) << "after request " << i;
    // Each request that does not fit fires the signal once.
    EXPECT_EQ(overflows.load(), static_cast<int>(i + 1 - queued)) << "after request " << i;
    gboolean overflowed = FALSE;
    g_object_get(rtx, "pending-queue-overflowed", &overflowed, nullptr);
    // The overflow flag turns on with the first request beyond `fitting` and then stays on.
    EXPECT_EQ(static_cast<bool>(overflowed), guint{i} + 1 > c.fitting) << "after request " << i;
  }
  // For OneByteShortOfThree (limit 341), the third packet would reach 342 > 341, so the peak is 2
  // × 114 = 228.
  EXPECT_EQ(uint_property(rtx, "peak-pending-bytes"), c.fitting * kRtxSize);
  if (c.limit > 0) {
    EXPECT_LE(uint_property(rtx, "peak-pending-bytes"), c.limit);
  }

  // Removing the blocking probe releases the held push and lets the queue drain.
  gst_pad_remove_probe(out.get(), hold);
  auto sent = pull_all(chain, c.fitting);
  EXPECT_EQ(sent.size(), c.fitting);
  for (size_t i = 0; i < sent.size(); ++i) {
    // The earliest requests are the ones kept: the sent packets carry original sequence numbers 0,
    // 1, … in order, and later requests were dropped.
    EXPECT_EQ((sent[i].payload[0] << 8) | sent[i].payload[1], static_cast<int>(i));
  }
  ASSERT_TRUE(chain.pull(std::chrono::milliseconds(200)) == std::nullopt);
  EXPECT_EQ(sent_count(rtx, c.fitting), c.fitting);
  EXPECT_EQ(uint_property(rtx, "pending-bytes"), 0u);  // released before the count rises
  EXPECT_EQ(uint_property(rtx, "peak-pending-bytes"), c.fitting * kRtxSize);

  // Once the queue has drained, a retransmission that fits the bound is sent again; the
  // overflow mark stays.
  chain.request(kSsrc, 4);
  // A retransmission is only expected when at least one fits; otherwise a short wait is enough to
  // show that none comes.
  auto again = chain.pull(std::chrono::milliseconds(c.fitting > 0 ? 10000 : 200));
  EXPECT_EQ(again.has_value(), c.fitting > 0);
  // With NoneFits even an empty queue cannot take 114 bytes against a 113-byte bound, so this
  // request overflows again: 5 + 1 = 6. In the other cases the count stays at 5 − fitting.
  EXPECT_EQ(overflows.load(), static_cast<int>(5 - c.fitting + (c.fitting > 0 ? 0 : 1)));
  gboolean overflowed = FALSE;
  g_object_get(rtx, "pending-queue-overflowed", &overflowed, nullptr);
  // Stays set after the queue has drained, in every case where any request overflowed.
  EXPECT_EQ(static_cast<bool>(overflowed), c.fitting < 5);
}

// The limits sit around multiples of the 114-byte retransmission: exact fits, one byte short, and
// 0 for no bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtxSendPending,
    testing::Values(OverflowCase{"Unbounded", 0, 5}, OverflowCase{"ExactlyThree", 3 * kRtxSize, 3},
                    OverflowCase{"OneByteShortOfThree", 3 * kRtxSize - 1, 2},
                    OverflowCase{"One", kRtxSize, 1}, OverflowCase{"NoneFits", kRtxSize - 1, 0}),
    [](const testing::TestParamInfo<OverflowCase>& info) { return std::string(info.param.name); });

// Stopping while retransmissions wait and one is held at the output neither hangs nor
// leaks: deactivating the pad releases the held push and the task stops.
TEST_F(RtxSend, StopsWhileRetransmissionsWait) {
  // Held in a unique_ptr so the chain can be destroyed explicitly after the state change, not at
  // scope exit.
  auto chain = std::make_unique<Chain>(kVideoCaps, std::string("rtprtxsend name=rtx ") + kPtMap);
  GstElement* rtx = chain->element("rtx");
  for (uint16_t i = 0; i < 5; ++i) chain->push(original(i));
  ASSERT_EQ(pull_all(*chain, 5).size(), 5u);
  auto out = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(rtx, "src"));
  gst_pad_add_probe(
      out.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BLOCK),
      hold_retransmissions, nullptr, nullptr);
  for (uint16_t i = 0; i < 5; ++i) chain->request(kSsrc, i);
  // With the default bound all five retransmissions are pending: one held at the output, four
  // queued.
  EXPECT_EQ(uint_property(rtx, "pending-bytes"), 5 * kRtxSize);
  // Must return SUCCESS even though a push is blocked in the probe.
  EXPECT_EQ(gst_element_set_state(chain->pipeline(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  // Stopping discards the pending retransmissions and their byte count.
  EXPECT_EQ(uint_property(rtx, "pending-bytes"), 0u);
  chain.reset();
}

}  // namespace

namespace {

// ---- header extensions and SSRC collisions ----

std::string extension_element(GstBuffer* buffer, guint8 id) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  // The two fallback strings keep a non-RTP buffer and a missing element apart from real element
  // contents.
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return "(not RTP)";
  gpointer data = nullptr;
  guint size = 0;
  std::string element = "(absent)";
  // Reads only the first one-byte-header element with this id.
  if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &data, &size))
    element.assign(static_cast<const char*>(data), size);
  gst_rtp_buffer_unmap(&rtp);
  return element;
}

// Captures the buffers leaving the sender, header extensions included.
GstPadProbeReturn keep_retransmission(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  auto packet = rtxtest::read_packet(buffer);
  // Keeps only retransmissions, so their header extensions can be inspected after the pipeline has
  // sent them.
  if (packet && packet->payload_type == 97) {
    static_cast<std::vector<gst::MiniRef<GstBuffer>>*>(data)->push_back(
        gst::MiniRef<GstBuffer>::borrow(buffer));
  }
  return GST_PAD_PROBE_OK;
}

TEST_F(RtxSend, HeaderExtensionsAreCopiedAndAdded) {
  Chain chain(kVideoCaps, std::string("rtprtxsend name=rtx ") + kPtMap);
  GstElement* rtx = chain.element("rtx");
  std::vector<gst::MiniRef<GstBuffer>> kept;
  auto out = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(rtx, "src"));
  gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, keep_retransmission, &kept, nullptr);
  // A repaired-rtp-stream-id extension with id 2 and rid "r0" is added to rtprtxsend, to be
  // written into retransmissions.
  auto repaired = gst::Ref<GstRTPHeaderExtension>::adopt(gst_rtp_header_extension_create_from_uri(
      "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"));
  ASSERT_TRUE(repaired);
  gst_rtp_header_extension_set_id(repaired.get(), 2);
  g_object_set(repaired.get(), "rid", "r0", nullptr);
  g_signal_emit_by_name(rtx, "add-extension", repaired.get());

  // The original carries a one-byte element of its own (id 1).
  for (uint16_t i = 0; i < 2; ++i) {
    // Built and pushed by hand rather than through chain.push so that the id 1 element can be
    // added before the push.
    auto buffer = rtxtest::make_packet(original(i));
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    ASSERT_TRUE(gst_rtp_buffer_map(buffer.get(), GST_MAP_READWRITE, &rtp));
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, 1, "abc", 3);
    gst_rtp_buffer_unmap(&rtp);
    ASSERT_EQ(
        gst_app_src_push_buffer(GST_APP_SRC(rtxtest::element_named(chain.pipeline(), "src").get()),
                                buffer.release()),
        GST_FLOW_OK);
  }
  ASSERT_EQ(pull_all(chain, 2).size(), 2u);
  // The first retransmission is made while the added extension is registered; the second is made
  // after clear-extensions.
  chain.request(kSsrc, 0);
  ASSERT_TRUE(chain.pull());
  g_signal_emit_by_name(rtx, "clear-extensions");
  chain.request(kSsrc, 1);
  ASSERT_TRUE(chain.pull());

  ASSERT_EQ(kept.size(), 2u);
  // The original's element (id 1) is copied into both retransmissions; the added one (id 2)
  // appears only before the clear.
  EXPECT_EQ(extension_element(kept[0].get(), 1), "abc");
  EXPECT_EQ(extension_element(kept[0].get(), 2), "r0");
  EXPECT_EQ(extension_element(kept[1].get(), 1), "abc");
  EXPECT_EQ(extension_element(kept[1].get(), 2), "(absent)");
  auto payload = rtxtest::read_packet(kept[0].get())->payload;
  // 100 payload bytes plus the 2-byte original sequence number; header extensions do not count
  // toward the payload.
  EXPECT_EQ(payload.size(), 102u);
}

TEST_F(RtxSend, CollidingRetransmissionSsrcIsReplaced) {
  Chain chain(kVideoCaps, std::string("rtprtxsend name=rtx ") + kPtMap);
  for (uint16_t i = 0; i < 3; ++i) chain.push(original(i));
  ASSERT_EQ(pull_all(chain, 3).size(), 3u);
  chain.request(kSsrc, 0);
  auto first = chain.pull();
  ASSERT_TRUE(first);

  auto sink_pad = gst::Ref<GstPad>::adopt(
      gst_element_get_static_pad(rtxtest::element_named(chain.pipeline(), "sink").get(), "sink"));
  // A GstRTPCollision event naming the current retransmission SSRC is sent upstream from the
  // sink's pad, as a downstream session would report it.
  EXPECT_TRUE(gst_pad_push_event(
      sink_pad.get(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                           gst_structure_new("GstRTPCollision", "ssrc", G_TYPE_UINT,
                                                             first->ssrc, nullptr))));
  chain.request(kSsrc, 1);
  auto second = chain.pull();
  ASSERT_TRUE(second);
  // The new retransmission SSRC must differ from both the colliding one and the media SSRC.
  EXPECT_NE(second->ssrc, first->ssrc);
  EXPECT_NE(second->ssrc, kSsrc);
  // The replacement does not disturb the content: it still carries original sequence number 1.
  EXPECT_EQ((second->payload[0] << 8) | second->payload[1], 1);
}

}  // namespace
