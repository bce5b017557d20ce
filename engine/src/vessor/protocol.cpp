// Server message handling of the Vessor consumer session and the messages it sends.
#include "vessor/protocol.hpp"

#include <limits>

#include "json/parse.hpp"
#include "vessor/sdp.hpp"

namespace vessor {
namespace {

// Returns null both for a null object and for a value that is not a JSON object. A chain such as
// member(member(message, "content"), "content") therefore yields null at the first absent level,
// and callers need only one check at the end.
const json::Value* member(const json::Value* object, std::string_view key) {
  if (object == nullptr || object->kind != json::Kind::Object) return nullptr;
  return object->find(key);
}

// Gives a pointer to the string held inside the parsed value, so it stays valid only while that
// value lives. A member of any other kind counts as absent.
const std::string* string_member(const json::Value* object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (value == nullptr || value->kind != json::Kind::String) return nullptr;
  return &value->string;
}

// The peer identity may be given once only. It is stored before the reply is built because
// start_session_question reads session.peer_id; if the order were swapped, the startSession
// question would go out with an empty consumer_id.
std::expected<Action, std::string> handle_peer_id(Session& session, const json::Value* inner) {
  if (!session.peer_id.empty()) return std::unexpected("duplicate Vessor peer identity");
  const std::string* id = string_member(inner, "id");
  if (id == nullptr || id->empty()) return std::unexpected("missing Vessor peer identity");
  session.peer_id = *id;
  return Reply{start_session_question(session)};
}

// A negotiation message may already have set session_id through handle_negotiation. In that case
// this answer must carry the same identity, and a different one is an error. A first identity is
// simply adopted.
std::expected<Action, std::string> handle_start_session(Session& session,
                                                        const json::Value* inner) {
  const std::string* id = string_member(inner, "session_id");
  if (id == nullptr) return std::unexpected("missing Vessor session identity");
  if (!session.session_id.empty() && session.session_id != *id)
    return std::unexpected("Vessor session identity changed");
  session.session_id = *id;
  return Recorded{};
}

// A candidate that is missing or refused by candidate_allowed is ignored before its index is
// looked at, so a bad index on a refused candidate is not an error. Before the offer is applied,
// candidates are queued. With kMaxPendingIce at 64, the 65th early candidate fails the session
// instead of growing the queue.
std::expected<Action, std::string> handle_ice(Session& session, const json::Value* inner) {
  const json::Value* ice = member(inner, "ice");
  const std::string* candidate = string_member(ice, "candidate");
  if (candidate == nullptr || !candidate_allowed(*candidate, session.host, session.local_addresses))
    return Ignored{};
  const json::Value* index = member(ice, "sdpMLineIndex");
  if (index == nullptr || index->kind != json::Kind::Unsigned)
    return std::unexpected("Vessor ICE media index absent");
  if (index->unsigned_number > std::numeric_limits<uint32_t>::max())
    return std::unexpected("out of range integral type conversion attempted");
  // The range check above keeps this conversion exact.
  auto line = static_cast<uint32_t>(index->unsigned_number);
  if (session.remote_set) return AddCandidate{line, *candidate};
  if (session.pending_ice.size() >= kMaxPendingIce)
    return std::unexpected("too many pending Vessor ICE candidates");
  session.pending_ice.emplace_back(line, *candidate);
  return Recorded{};
}

// Only one offer is accepted per session. offer_taken is set here, before the client applies the
// SDP, so a second offer that arrives while the first is still pending is refused as well. The SDP
// keeps only the candidate lines that candidate_allowed accepts.
std::expected<Action, std::string> handle_offer(Session& session, const json::Value* inner) {
  // A second offer while the first is still being applied is a renegotiation too.
  if (session.remote_set || session.offer_taken)
    return std::unexpected("unexpected Vessor renegotiation in finite probe");
  const json::Value* sdp = member(inner, "sdp");
  const std::string* type = string_member(sdp, "type");
  if (type == nullptr || *type != "offer")
    return std::unexpected("Vessor probe requires an SDP offer");
  const std::string* text = string_member(sdp, "sdp");
  if (text == nullptr) return std::unexpected("missing Vessor SDP");
  session.offer_taken = true;
  return ApplyOffer{filter_sdp(*text, session.host, session.local_addresses)};
}

// Messages for another producer are ignored. The first negotiation adopts its session_id even when
// the startSession answer has not come yet. A later negotiation with a different session_id is
// ignored here, whereas handle_start_session treats a mismatch as an error.
std::expected<Action, std::string> handle_negotiation(Session& session, std::string_view kind,
                                                      const json::Value* inner) {
  const std::string* producer = string_member(inner, "producer_id");
  if (producer == nullptr || *producer != session.stream_id) return Ignored{};
  const std::string* id = string_member(inner, "session_id");
  if (id == nullptr) return std::unexpected("missing Vessor negotiation session");
  if (!session.session_id.empty() && session.session_id != *id) return Ignored{};
  session.session_id = *id;
  if (kind == "iceNegotiation") return handle_ice(session, inner);
  if (kind == "mediaNegotiation") return handle_offer(session, inner);
  return Ignored{};
}

}  // namespace

// Text that fails to parse is an error, and so is any message whose type is "error". A message
// without a string type or content type is ignored. inner may be null; the handlers pass it
// through member and string_member, which treat it as absent.
std::expected<Action, std::string> handle_text(Session& session, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  const json::Value& message = *parsed;
  const std::string* type = string_member(&message, "type");
  if (type == nullptr) return Ignored{};
  if (*type == "error") return std::unexpected("Vessor rejected a signaling operation");
  const json::Value* content = member(&message, "content");
  const std::string* kind = string_member(content, "type");
  if (kind == nullptr) return Ignored{};
  const json::Value* inner = member(content, "content");
  if (*type == "answer" && *kind == "peerId") return handle_peer_id(session, inner);
  if (*type == "answer" && *kind == "startSession") return handle_start_session(session, inner);
  if (*type == "negotiation") return handle_negotiation(session, *kind, inner);
  return Ignored{};
}

nlohmann::json peer_id_question() {
  return {{"type", "question"}, {"content", {{"type", "peerId"}}}};
}

// Reads peer_id and stream_id, so it is only meaningful after a peer identity has been recorded.
nlohmann::json start_session_question(const Session& session) {
  return {{"type", "question"},
          {"content",
           {{"type", "startSession"},
            {"content", {{"consumer_id", session.peer_id}, {"producer_id", session.stream_id}}}}}};
}

// Carries the session identity adopted from startSession or from the first negotiation message.
nlohmann::json answer_message(const Session& session, const std::string& sdp) {
  return {{"type", "negotiation"},
          {"content",
           {{"type", "mediaNegotiation"},
            {"content",
             {{"consumer_id", session.peer_id},
              {"producer_id", session.stream_id},
              {"session_id", session.session_id},
              {"sdp", {{"type", "answer"}, {"sdp", sdp}}}}}}}};
}

// The local candidate goes out with its media line index and mid, in the same fields the server
// uses for its own candidates.
nlohmann::json candidate_message(const Session& session, uint32_t index,
                                 const std::string& candidate, const std::string& mid) {
  return {{"type", "negotiation"},
          {"content",
           {{"type", "iceNegotiation"},
            {"content",
             {{"consumer_id", session.peer_id},
              {"producer_id", session.stream_id},
              {"session_id", session.session_id},
              {"ice", {{"candidate", candidate}, {"sdpMLineIndex", index}, {"sdpMid", mid}}}}}}}};
}

// Sends the session identities together with a fixed reason text.
nlohmann::json end_session_question(const Session& session) {
  return {{"type", "question"},
          {"content",
           {{"type", "endSession"},
            {"content",
             {{"consumer_id", session.peer_id},
              {"producer_id", session.stream_id},
              {"session_id", session.session_id},
              {"reason", "Finite native probe finished"}}}}}};
}

}  // namespace vessor
