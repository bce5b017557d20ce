// The arguments of the publication commands, read strictly from what the control channel
// parsed: peer.create's `Create`, peer.ice's `Ice`, the peer identity every peer command
// carries, and the bodies of peer.tier, peer.answer and peer.send.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/read.hpp"
#include "json/value.hpp"

namespace publish {

enum class Tier { High, Mid, Low };
inline constexpr std::array<std::string_view, 3> kTierNames = {"high", "mid", "low"};
inline std::string_view tier_name(Tier tier) {
  return kTierNames[static_cast<size_t>(tier)];
}

inline constexpr size_t kMaxClientIdBytes = 256;
inline constexpr size_t kMaxAnswerBytes = 131072;
inline constexpr size_t kMaxCandidateBytes = 8192;

struct Create {
  std::string client_id;
  uint64_t generation = 0;
  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
  bool relay_only = false;
  bool ordered_input = false;
  bool whip = false;
  Tier max_tier = Tier::High;
  std::optional<std::string> support_source;
  // The WHIP peer's ICE address beside loopback, for a relay that cannot use loopback.
  std::optional<std::string> local_address;
};

struct Ice {
  std::string candidate;
  uint32_t sdp_mline_index = 0;
  std::optional<std::string> username_fragment;
};

// The JSON reader's message (with its position) for malformed arguments.
std::expected<Create, std::string> read_create(const json::Value& args);
std::expected<Ice, std::string> read_ice(const json::Value& args);    // the "ice" member of args
std::expected<Tier, std::string> read_tier(const json::Value& args);  // the "tier" member

// (clientId, generation) of a peer command: "peer clientId required" unless "clientId" is a
// string, "peer generation required" unless "generation" is a non-negative integer.
struct PeerIdentity {
  std::string client_id;
  uint64_t generation = 0;
};
std::expected<PeerIdentity, std::string> read_peer_identity(const json::Value& args);

// peer.answer's "sdp": a string of at most 131072 bytes, else "bounded answer SDP required".
std::expected<std::string, std::string> read_answer_sdp(const json::Value& args);

// peer.send's "label" (a string, else "data channel label required") and its "payload" as
// compact JSON text (an absent payload is null).
struct SendArgs {
  std::string label;
  std::string text;
};
std::expected<SendArgs, std::string> read_send(const json::Value& args);

}  // namespace publish

namespace json {
template <>
struct Read<publish::Tier> {
  static Result<publish::Tier> read(const Value& value);
};
}  // namespace json
