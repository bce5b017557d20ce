// Fuzzes the Vessor client's handling of one incoming text message against a session in
// each stage of its life: every message is handled, ignored or refused with a reason, and
// the session's bounds and identities hold afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/write.hpp"
#include "vessor/protocol.hpp"
#include "vessor/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 262144) return 0;  // the socket refuses larger messages
  // The first byte picks the session's stage; the rest is the message text.
  const uint8_t stage = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  vessor::Session session;
  session.stream_id = "camera-main";
  session.host = (stage & 1) ? vessor::Ipv4{{127, 0, 0, 1}} : vessor::Ipv4{{192, 168, 2, 2}};
  session.local_addresses = {vessor::Ipv4{{10, 0, 0, 5}}};
  if (stage & 2) session.peer_id = "consumer-1";
  if (stage & 4) session.session_id = "session-1";
  if (stage & 8) session.offer_taken = true;
  if (stage & 16) session.remote_set = session.offer_taken = true;
  if (stage & 32) session.pending_ice.assign(vessor::kMaxPendingIce, {0, "candidate"});
  const vessor::Session before = session;

  auto action = vessor::handle_text(session, text);
  if (!action) {
    if (action.error().empty()) std::abort();  // every refusal says why
    return 0;
  }
  if (session.pending_ice.size() > vessor::kMaxPendingIce) std::abort();
  // An identity, once set, never changes.
  if (!before.peer_id.empty() && session.peer_id != before.peer_id) std::abort();
  if (!before.session_id.empty() && session.session_id != before.session_id) std::abort();
  if (std::holds_alternative<vessor::Ignored>(*action) &&
      (session.pending_ice.size() != before.pending_ice.size() || session.peer_id != before.peer_id))
    std::abort();
  if (const auto* reply = std::get_if<vessor::Reply>(&*action)) json::write(reply->message);
  if (const auto* add = std::get_if<vessor::AddCandidate>(&*action)) {
    if (!before.remote_set) std::abort();
    if (!vessor::candidate_allowed(add->candidate, session.host, session.local_addresses))
      std::abort();
  }
  if (const auto* offer = std::get_if<vessor::ApplyOffer>(&*action)) {
    if (before.offer_taken || !offer->sdp.ends_with("\r\n")) std::abort();
    // Filtering is idempotent: the offer's text passes through it unchanged.
    if (vessor::filter_sdp(offer->sdp, session.host, session.local_addresses) != offer->sdp)
      std::abort();
  }
  return 0;
}
