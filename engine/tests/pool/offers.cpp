// Camera offers and answer reading for the feedback negotiation tests.
#include "offers.hpp"

#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace pool_test {

namespace {

// Header-extension URI of transport-wide congestion control. The offer builder writes it, and the
// answer reader matches extmap lines against it.
constexpr const char* kTwccUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Splits SDP into lines and drops a trailing carriage return, so CRLF and bare LF text give the
// same lines. Empty input gives no lines.
std::vector<std::string> lines_of(const std::string& sdp) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// The optional extension line sits between ids 3 and 5, as in a real offer. With nullopt the line
// is left out, but the rtcp-fb transport-cc lines for payload types 102 and 96 remain. The result
// is feedback with no extension to carry it.
std::string chromium_offer(std::optional<unsigned> twcc_id) {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS camera\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 103 96 97\r\nc=IN IP4 0.0.0.0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Qb2c\r\na=ice-pwd:v7Gq2bnVbVv5YHcK8g0y1HxM\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 4F:7D:2A:9C:11:E0:53:8B:6A:0F:C4:27:9E:B1:3D:58:72:AA:06:E9:1C:"
      "84:5B:F3:20:6D:97:C8:3E:A5:41:0B\r\n"
      "a=setup:actpass\r\na=mid:0\r\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
      "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
      "a=extmap:3 urn:3gpp:video-orientation\r\n";
  // The id is written as given: twcc_id 14 yields an extmap line numbered 14 for the
  // transport-wide URI.
  if (twcc_id) sdp += fmt::format("a=extmap:{} {}\r\n", *twcc_id, kTwccUri);
  sdp +=
      "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
      "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/video-content-type\r\n"
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=sendonly\r\na=msid:camera track\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
      "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 transport-cc\r\n"
      "a=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 transport-cc\r\n"
      "a=rtcp-fb:96 ccm fir\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
      "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
      "a=ssrc-group:FID 1129339437 3870427395\r\n"
      "a=ssrc:1129339437 cname:Hq5oWb0sA5CtvQ5p\r\na=ssrc:1129339437 msid:camera track\r\n"
      "a=ssrc:3870427395 cname:Hq5oWb0sA5CtvQ5p\r\na=ssrc:3870427395 msid:camera track\r\n";
  return sdp;
}

// Only lines inside m=video sections are read. Any other m= line ends the section, and attributes
// before the first m= line are ignored.
VideoFeedback video_feedback(const std::string& sdp) {
  VideoFeedback found;
  bool in_video = false;
  std::set<std::string> listed;
  std::set<std::string> with_feedback;
  const std::string extension_suffix = std::string(" ") + kTwccUri;
  for (const std::string& line : lines_of(sdp)) {
    if (line.starts_with("m=")) {
      in_video = line.starts_with("m=video ");
      if (!in_video) continue;
      std::istringstream words(line);
      std::string word;
      // From the fourth word on, the m= line lists payload types. "m=video 9 UDP/TLS/RTP/SAVPF 102
      // 103 96 97" gives listed = {102, 103, 96, 97}.
      for (int i = 0; words >> word; ++i)
        if (i >= 3) listed.insert(word);
      continue;
    }
    if (!in_video) continue;
    // stoul reads the digits after "a=extmap:" and stops at the following space, so the line for
    // id 3 yields 3. If several video lines carry the URI, the last one wins.
    if (line.starts_with("a=extmap:") && line.ends_with(extension_suffix))
      found.twcc_id = static_cast<unsigned>(std::stoul(line.substr(9)));
    // The payload type is the text between "a=rtcp-fb:" and the first space, so "a=rtcp-fb:102
    // transport-cc" adds "102".
    if (line.starts_with("a=rtcp-fb:") && line.ends_with(" transport-cc"))
      with_feedback.insert(line.substr(10, line.find(' ') - 10));
  }
  found.accepted = !listed.empty();
  found.any_payload = !with_feedback.empty();
  // every_payload starts from accepted, so a section with no payload types reports false rather
  // than a vacuous true. After that, every listed type must have transport-cc. Example: with
  // listed {102, 103, 96, 97} and feedback only on 102 and 96, the result is false, because 103
  // and 97 have none.
  found.every_payload = found.accepted;
  for (const auto& payload : listed) found.every_payload &= with_feedback.contains(payload);
  return found;
}

}  // namespace pool_test
