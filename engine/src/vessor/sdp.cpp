// Candidate address filtering for the Vessor client: only addresses the server's network
// can reach are offered or accepted, so no ICE check is wasted on other interfaces.
#include <optional>

#include "vessor/sdp.hpp"

namespace vessor {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The n-th (0-based) whitespace-separated field, or nothing.
std::optional<std::string_view> field(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t index = 0;; ++index) {
    while (at < text.size() && is_space(text[at])) ++at;
    if (at == text.size()) return std::nullopt;
    size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (index == n) return text.substr(at, end - at);
    at = end;
  }
}

}  // namespace

bool candidate_allowed(std::string_view candidate, const Ipv4& host,
                       const std::vector<Ipv4>& local_addresses) {
  auto address_text = field(candidate, 4);
  if (!address_text) return false;
  auto address = Ipv4::parse(*address_text);
  if (!address) return false;
  if (host.octets[0] == 127) {
    if (address->octets[0] == 127) return true;
    for (const auto& local : local_addresses)
      if (local == *address) return true;
    return false;
  }
  return address->octets[0] == host.octets[0] && address->octets[1] == host.octets[1] &&
         address->octets[2] == host.octets[2];
}

std::string filter_sdp(std::string_view sdp, const Ipv4& host,
                       const std::vector<Ipv4>& local_addresses) {
  std::string out;
  out.reserve(sdp.size() + 64);
  bool first = true;
  size_t at = 0;
  while (true) {
    size_t end = sdp.find('\n', at);
    std::string_view line = sdp.substr(at, end == std::string_view::npos ? sdp.npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool keep = !line.starts_with("a=candidate:") || candidate_allowed(line, host, local_addresses);
    if (keep) {
      if (!first) out += "\r\n";
      out += line;
      first = false;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
    // A text ending in a line break has no empty line after it.
    if (at == sdp.size()) break;
  }
  out += "\r\n";
  return out;
}

}  // namespace vessor
