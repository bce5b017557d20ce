// H.264 profile and level helpers shared by publication and remote tiers: what an encoder's
// caps offer, what a peer's answer accepts, and sizes that fit a limit.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace publish {

struct AvcProfile {
  uint8_t profile_idc = 0;
  uint8_t constraint = 0;
  uint8_t level = 0;
};

std::expected<AvcProfile, std::string> avc_profile(const GstCaps* caps);
std::expected<uint8_t, std::string> answer_codec_limit(const GstSDPMessage* answer,
                                                       AvcProfile offered);
std::pair<int32_t, int32_t> fit_dimensions(std::pair<int32_t, int32_t> source,
                                           std::pair<int32_t, int32_t> maximum);

}  // namespace publish
