// The Vessor wire messages and what each server message does to a consumer session,
// apart from the socket and from GStreamer, so that every rule can be checked on text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "scene/scene.hpp"

namespace vessor {

using scene::Ipv4;

// Early server candidates kept until the offer is applied.
inline constexpr size_t kMaxPendingIce = 64;

// Identities and negotiation state of one consumer session.
struct Session {
  std::string stream_id;
  Ipv4 host;
  std::vector<Ipv4> local_addresses;
  std::string peer_id;
  std::string session_id;
  std::vector<std::pair<uint32_t, std::string>> pending_ice;
  bool offer_taken = false;  // an offer was handed to the webrtcbin (applied or not yet)
  bool remote_set = false;   // the offer has been applied
};

// What a handled server message leaves for the client to do.
struct Ignored {};   // not for us, or not a message of the protocol
struct Recorded {};  // state changed, nothing to send
struct Reply {       // send this message
  nlohmann::json message;
};
struct AddCandidate {  // add a server candidate to the webrtcbin now
  uint32_t index;
  std::string candidate;
};
struct ApplyOffer {  // apply this (already filtered) offer
  std::string sdp;
};
using Action = std::variant<Ignored, Recorded, Reply, AddCandidate, ApplyOffer>;

// Parses one text message and applies it to the session.
std::expected<Action, std::string> handle_text(Session& session, std::string_view text);

// Messages the client sends.
nlohmann::json peer_id_question();
nlohmann::json start_session_question(const Session& session);
nlohmann::json answer_message(const Session& session, const std::string& sdp);
nlohmann::json candidate_message(const Session& session, uint32_t index,
                                 const std::string& candidate, const std::string& mid);
nlohmann::json end_session_question(const Session& session);

}  // namespace vessor
