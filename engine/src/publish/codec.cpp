// H.264 profile-level parsing, answer level checks and size fitting.
#include "publish/codec.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace publish {
namespace {

// The profile_idc of the baseline profile, shared by both sides of the compatibility rule.
constexpr uint8_t kBaselineProfile = 0x42;

// GStreamer may return null C strings. Mapping them to an empty view lets comparisons proceed
// without dereferencing null.
std::string_view text(const char* value) {
  return value == nullptr ? std::string_view() : value;
}

// Strips the whitespace around a parameter, as in "packetization-mode=1; profile-level-id=...".
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Builds a byte from hexadecimal digits in either case. Any other character fails. For example,
// "4d" gives 4 * 16 + 13 = 77. Callers always pass two characters, so the value fits in a byte.
std::expected<uint8_t, std::string> hex_byte(std::string_view pair) {
  uint8_t value = 0;
  for (char c : pair) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::unexpected("invalid digit found in string");
    value = static_cast<uint8_t>(value * 16 + digit);
  }
  return value;
}

// Only the first m=video section is read; any later video media is ignored.
const GstSDPMedia* first_video(const GstSDPMessage* answer) {
  for (guint i = 0; i < gst_sdp_message_medias_len(answer); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(answer, i);
    if (text(gst_sdp_media_get_media(media)) == "video") return media;
  }
  return nullptr;
}

// The parameters after "96 " of the first fmtp attribute for payload 96.
std::optional<std::string_view> payload_96_parameters(const GstSDPMedia* media) {
  // Only payload type 96 is looked at, and only the first fmtp attribute whose value starts with
  // "96 " counts.
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (text(attribute->key) != "fmtp") continue;
    const std::string_view value = text(attribute->value);
    if (value.starts_with("96 ")) return value.substr(3);
  }
  return std::nullopt;
}

// Walks the semicolon-separated parameters, and the first profile-level-id wins. For example,
// "packetization-mode=1;profile-level-id=42e01f" gives profile 0x42, constraint 0xe0 and level
// 0x1f.
std::expected<AvcProfile, std::string> profile_level_id(std::string_view parameters) {
  constexpr std::string_view kKey = "profile-level-id=";
  while (true) {
    const auto end = parameters.find(';');
    const auto parameter = trim(parameters.substr(0, end));
    if (parameter.starts_with(kKey)) {
      const auto value = parameter.substr(kKey.size());
      // Six bytes that are all ASCII: three hexadecimal pairs.
      bool ascii = value.size() == 6;
      for (char c : value) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      // A length other than six, or any non-ASCII byte, gets this message. A non-hexadecimal ASCII
      // character gets hex_byte's message instead.
      if (!ascii) return std::unexpected("answer H.264 profile-level-id invalid");
      AvcProfile profile;
      for (auto [at, field] :
           {std::pair{0, &profile.profile_idc}, {2, &profile.constraint}, {4, &profile.level}}) {
        auto byte = hex_byte(value.substr(at, 2));
        if (!byte) return std::unexpected(byte.error());
        *field = *byte;
      }
      return profile;
    }
    // Without another semicolon, the last parameter has been read and no key was found.
    if (end == std::string_view::npos) break;
    parameters.remove_prefix(end + 1);
  }
  return std::unexpected("answer H.264 profile-level-id missing");
}

// A stream of the offered profile can be decoded by the answer's decoder: the same profile,
// or a constrained-baseline stream to any baseline-profile decoder (constrained baseline is
// a subset of baseline).
bool compatible(AvcProfile offered, AvcProfile answered) {
  // An exact match of profile and constraint byte always passes. Otherwise only the baseline rule
  // below can accept the answer.
  if (offered.profile_idc == answered.profile_idc && offered.constraint == answered.constraint)
    return true;
  return offered.profile_idc == kBaselineProfile && answered.profile_idc == kBaselineProfile &&
         (offered.constraint & 0x4F) == 0x40;
}

// Scales one side and floors it, clamps it into int32 range, then rounds down to even with a floor
// of 2. For example, 1919 at scale 1.0 gives 1918, and 3 gives 2. A NaN product becomes 0 and then
// 2.
int32_t fit_side(int32_t side, double scale) {
  const double fitted = std::floor(static_cast<double>(side) * scale);
  int64_t whole = 0;
  if (!std::isnan(fitted)) {
    whole = static_cast<int64_t>(std::clamp(fitted, double{std::numeric_limits<int32_t>::min()},
                                            double{std::numeric_limits<int32_t>::max()}));
  }
  // In two's complement, -3 & 1 is 1, so -3 becomes -4.
  whole -= whole & 1;  // down to even, also for negative sides
  // Results of 0, 2 and negatives all become 2. 2 is returned as is.
  return whole < 4 ? 2 : static_cast<int32_t>(whole);
}

}  // namespace

// Reads codec_data from the first caps structure. When its first byte is 1, bytes 1 to 3 are taken
// as profile, constraint and level.
std::expected<AvcProfile, std::string> avc_profile(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0)
    return std::unexpected("encoded H.264 caps empty");
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  const GValue* field = gst_structure_get_value(structure, "codec_data");
  if (field == nullptr) return std::unexpected("structure field codec_data not found");
  if (!GST_VALUE_HOLDS_BUFFER(field))
    return std::unexpected(fmt::format("structure field codec_data has type {}, expected GstBuffer",
                                       G_VALUE_TYPE_NAME(field)));
  GstBuffer* buffer = gst_value_get_buffer(field);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ))
    return std::unexpected("Failed to map buffer readable");
  std::expected<AvcProfile, std::string> profile =
      std::unexpected("encoded AVC configuration absent");
  // A buffer shorter than four bytes, or one whose first byte is not 1, leaves the "absent" error
  // in place.
  if (map.size >= 4 && map.data[0] == 1)
    profile = AvcProfile{map.data[1], map.data[2], map.data[3]};
  // The buffer is unmapped on every path that mapped it, before returning either result.
  gst_buffer_unmap(buffer, &map);
  return profile;
}

// The usable level is the lower of the answer's and the offer's. For example, an offer at 0x1f and
// an answer at 0x28 give 0x1f.
std::expected<uint8_t, std::string> answer_codec_limit(const GstSDPMessage* answer,
                                                       AvcProfile offered) {
  const GstSDPMedia* video = answer == nullptr ? nullptr : first_video(answer);
  if (video == nullptr) return std::unexpected("answer video media missing");
  auto parameters = payload_96_parameters(video);
  if (!parameters) return std::unexpected("answer H.264 payload configuration missing");
  auto answered = profile_level_id(*parameters);
  if (!answered) return std::unexpected(answered.error());
  if (!compatible(offered, *answered))
    return std::unexpected("answer H.264 profile is incompatible");
  return std::min(answered->level, offered.level);
}

// One scale is applied to both sides, so the aspect ratio is kept. The scale is capped at 1, so
// the source is never enlarged. For example, 1920x1080 into 960x960 gives scales 0.5 and about
// 0.89, and the result is 960x540.
std::pair<int32_t, int32_t> fit_dimensions(std::pair<int32_t, int32_t> source,
                                           std::pair<int32_t, int32_t> maximum) {
  const double width_scale = static_cast<double>(maximum.first) / static_cast<double>(source.first);
  const double height_scale =
      static_cast<double>(maximum.second) / static_cast<double>(source.second);
  // fmin passes over a not-a-number operand, so a 0 ÷ 0 side leaves the decision to the other.
  const double scale = std::fmin(std::fmin(width_scale, height_scale), 1.0);
  return {fit_side(source.first, scale), fit_side(source.second, scale)};
}

}  // namespace publish
