// Checking the WHIP peer's extra local ICE address against the machine's interfaces.
#include "publish/local_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "scene/scene.hpp"

namespace publish {

namespace {

// Compares the four octets with the raw network-order address of every interface entry. A failing
// getifaddrs is reported together with its errno text.
std::expected<bool, std::string> is_local(const scene::Ipv4& address) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return std::unexpected(
        fmt::format("WHIP local address could not be checked: {}", std::strerror(errno)));
  }
  // Frees the interface list on every return path, including the early return when a match is
  // found.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address, and every non-IPv4 family, are skipped, so an interface holding
    // only IPv6 addresses never matches.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* inet = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (std::memcmp(&inet->sin_addr.s_addr, address.octets.data(), 4) == 0) return true;
  }
  return false;
}

}  // namespace

// The checks run in this order: absence, then the WHIP peer, then the parse, then the interfaces.
// The value returned is the parsed address written back by to_string, not the caller's text.
std::expected<std::optional<std::string>, std::string> whip_local_address(const Create& create) {
  if (!create.local_address) return std::nullopt;
  if (!create.whip) return std::unexpected("WHIP local address requires a WHIP peer");
  const auto address = scene::Ipv4::parse(*create.local_address);
  if (!address) return std::unexpected("WHIP local address must be a dotted IPv4 address");
  auto local = is_local(*address);
  if (!local) return std::unexpected(local.error());
  if (!*local) return std::unexpected("WHIP local address is not an address of this machine");
  return address->to_string();
}

}  // namespace publish
