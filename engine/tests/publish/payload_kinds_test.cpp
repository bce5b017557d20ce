// The payload types a negotiated session description maps, as the pacer sorts them.
#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "publish/payload_kinds.hpp"

namespace {

using publish::PacketKind;

// The message is freed before returning, so only the returned table outlives the parse.
publish::PayloadKinds read(const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  EXPECT_EQ(gst_sdp_message_new_from_text(text.c_str(), &sdp), GST_SDP_OK);
  auto kinds = publish::payload_kinds(sdp);
  gst_sdp_message_free(sdp);
  return kinds;
}

// The session-level lines each case's media is appended to; the "no media" case parses these
// alone.
constexpr const char* kHead = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

TEST(PayloadKinds, FromTheAnswersRtpmaps) {
  struct Case {
    const char* name;
    std::string media;
    std::vector<std::pair<int, PacketKind>> expected;
  };
  // Only the listed payload types are checked. Encoding names match in any case, so RTX and OPUS
  // sort like rtx and opus. Red and ulpfec both count as retransmission. A type with no rtpmap,
  // such as 98 in the first case, stays Other.
  const Case cases[] = {
      {"video with its retransmissions",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 H264/90000\r\n"
       "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n",
       {{96, PacketKind::Video}, {97, PacketKind::Retransmission}, {98, PacketKind::Other}}},
      // A support session: Opus on 97 beside video, its retransmissions elsewhere.
      {"support session with sound",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 98\r\na=rtpmap:96 H264/90000\r\n"
       "a=rtpmap:98 RTX/90000\r\na=fmtp:98 apt=96\r\n"
       "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=rtpmap:97 OPUS/48000/2\r\n",
       {{96, PacketKind::Video}, {97, PacketKind::Audio}, {98, PacketKind::Retransmission}}},
      {"repair formats",
       "m=video 9 UDP/TLS/RTP/SAVPF 100 101\r\na=rtpmap:100 red/90000\r\n"
       "a=rtpmap:101 ulpfec/90000\r\n",
       {{100, PacketKind::Retransmission}, {101, PacketKind::Retransmission}}},
      // Unreadable or out-of-range entries are skipped, not guessed.
      {"malformed rtpmaps",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:x H264/90000\r\n"
       "a=rtpmap:200 H264/90000\r\na=rtpmap:96\r\n",
       {{96, PacketKind::Other}}},
      {"no media", "", {{96, PacketKind::Other}, {97, PacketKind::Other}}},
  };
  // In the malformed case, "x" is not a number and 200 is out of range. "a=rtpmap:96" names no
  // encoding, so 96 stays Other even though the m= line lists it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kinds = read(std::string(kHead) + c.media);
    for (const auto& [payload, kind] : c.expected) EXPECT_EQ(kinds[payload], kind) << payload;
  }
  // Without a description every payload type is Other.
  EXPECT_EQ(publish::payload_kinds(nullptr)[96], PacketKind::Other);
}

}  // namespace
