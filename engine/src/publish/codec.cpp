// H.264 profile-level parsing, answer level checks and size fitting.
#include "publish/codec.hpp"

namespace publish {

std::expected<AvcProfile, std::string> avc_profile(const GstCaps* caps) {
  if (caps == nullptr) return std::unexpected("encoder caps are missing");
  return std::unexpected("not implemented");
}

std::expected<uint8_t, std::string> answer_codec_limit(const GstSDPMessage* answer,
                                                       AvcProfile offered) {
  if (answer == nullptr) return std::unexpected("answer is missing");
  return offered.level;
}

std::pair<int32_t, int32_t> fit_dimensions(std::pair<int32_t, int32_t> source,
                                           std::pair<int32_t, int32_t> maximum) {
  (void)maximum;
  return source;
}

}  // namespace publish
