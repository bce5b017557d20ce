// The bodies of the "input." commands and how the strict JSON reader reads them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "scene/scene.hpp"

namespace pool {

struct IceConfiguration {
  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
  bool relay_only = false;
};

// SDP and ICE relayed by the parent.
struct WebrtcTransport {
  IceConfiguration ice;
};

// SDP and ICE exchanged with a camera signalling server.
struct VessorTransport {
  scene::Ipv4 host;
  uint16_t port = 0;
  std::string stream_id;
  std::vector<scene::Ipv4> local_addresses;
  std::optional<IceConfiguration> ice;
};

using Transport = std::variant<WebrtcTransport, VessorTransport>;

struct Open {
  std::string source_id;
  uint64_t generation = 0;
  uint32_t jitter_buffer_ms = 0;
  std::optional<bool> h264_reorder;
  uint64_t freeze_threshold_ms = 0;
  bool continuous = false;
  Transport transport;
};

struct Key {
  std::string source_id;
  uint64_t generation = 0;
};

struct Candidate {
  Key key;
  uint32_t index = 0;
  std::string candidate;
};

struct Description {
  Key key;
  std::string type;
  std::string sdp;
};

// Each returns the reader's message (with its position) as the error.
std::expected<Open, std::string> read_open(const json::Value& args);
std::expected<Key, std::string> read_key(const json::Value& args);
std::expected<Candidate, std::string> read_candidate(const json::Value& args);
std::expected<Description, std::string> read_description(const json::Value& args);
// "input.status": an optional "includeRecovery" flag; absent or null data means false.
std::expected<bool, std::string> read_include_recovery(const json::Value& args);

}  // namespace pool
