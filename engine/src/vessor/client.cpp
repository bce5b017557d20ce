// Vessor client: the socket, the event channel from webrtcbin's threads, and the tick.
#include "vessor/client.hpp"

namespace vessor {

struct Connection {};
struct Shared {};

std::expected<std::unique_ptr<Vessor>, std::string> Vessor::connect(GstElement*, Ipv4, uint16_t,
                                                                    std::string,
                                                                    std::vector<Ipv4>) {
  return std::unexpected("Vessor client not built yet");
}

std::expected<void, std::string> Vessor::tick() {
  return {};
}

std::expected<void, std::string> Vessor::send(const nlohmann::json&) {
  return {};
}

std::string Vessor::filter_sdp(std::string_view sdp) const {
  return vessor::filter_sdp(sdp, session_.host, session_.local_addresses);
}

Vessor::~Vessor() = default;

}  // namespace vessor
