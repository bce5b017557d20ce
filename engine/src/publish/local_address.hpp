// The WHIP peer's extra local ICE address: a relay on this machine that gathers no loopback
// candidate (Janus among them) can only reach the peer on one of the machine's interfaces.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "publish/commands.hpp"

namespace publish {

// The address peer.create's "localAddress" names, in dotted form, or none when it is absent.
// Refused with "WHIP local address requires a WHIP peer" without whip, "WHIP local address
// must be a dotted IPv4 address" when malformed, and "WHIP local address is not an address of
// this machine" unless one of this machine's interfaces holds it.
std::expected<std::optional<std::string>, std::string> whip_local_address(const Create& create);

}  // namespace publish
