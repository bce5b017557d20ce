// Which ICE candidates the Vessor client uses and offers, and the SDP text filtered by it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scene/scene.hpp"

namespace vessor {

using scene::Ipv4;

// Whether a candidate line may be used with a server at `host`: its connection address
// (fifth field) must be dotted-decimal IPv4 on the host's /24, or, for a loopback host, a
// loopback address or one of `local_addresses`.
bool candidate_allowed(std::string_view candidate, const Ipv4& host,
                       const std::vector<Ipv4>& local_addresses);

// Keeps every SDP line except refused "a=candidate:" lines; lines end in "\r\n" whatever
// the input used.
std::string filter_sdp(std::string_view sdp, const Ipv4& host,
                       const std::vector<Ipv4>& local_addresses);

}  // namespace vessor
