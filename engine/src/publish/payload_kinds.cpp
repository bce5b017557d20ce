// Reading the payload types of a session description's rtpmap attributes.
#include "publish/payload_kinds.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>

namespace publish {
namespace {

// Encoding names are compared in lower case, so "RTX" and "rtx" match alike; each char goes
// through unsigned char, which keeps std::tolower's argument in its valid range.
std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// True for the five repair encodings in any letter case, for example "FlexFEC-03"; any other name,
// including an empty one, is false.
bool repair_format(std::string_view encoding) {
  const std::string name = lowercase(encoding);
  return name == "rtx" || name == "red" || name == "ulpfec" || name == "flexfec" ||
         name == "flexfec-03";
}

}  // namespace

PayloadKinds payload_kinds(const GstSDPMessage* sdp) {
  PayloadKinds kinds;
  // Every entry starts as Other, so a null description, or a payload type no rtpmap names, stays
  // Other.
  kinds.fill(PacketKind::Other);
  if (sdp == nullptr) return kinds;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    const std::string_view type =
        gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
    // A section that is neither audio nor video, such as "application", gives Other to every
    // format that is not a repair format.
    const PacketKind section = type == "audio"   ? PacketKind::Audio
                               : type == "video" ? PacketKind::Video
                                                 : PacketKind::Other;
    for (guint i = 0;; ++i) {
      const gchar* value = gst_sdp_media_get_attribute_val_n(media, "rtpmap", i);
      if (value == nullptr) break;
      // "<payload type> <encoding name>/<clock rate>[/<channels>]"
      const std::string_view text(value);
      unsigned payload = 0;
      // For "96 H264/90000" from_chars reads 96 and leaves end on the space; a missing number, one
      // of 128 or more, or no space after it skips the attribute.
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), payload);
      if (error != std::errc() || payload >= kinds.size() || end == text.data() + text.size() ||
          *end != ' ')
        continue;
      std::string_view encoding = text.substr(static_cast<size_t>(end - text.data()) + 1);
      encoding = encoding.substr(0, encoding.find('/'));
      // A later rtpmap naming the same payload type overwrites the earlier one.
      kinds[payload] = repair_format(encoding) ? PacketKind::Retransmission : section;
    }
  }
  return kinds;
}

}  // namespace publish
