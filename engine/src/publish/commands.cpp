// Strict readers of the publication command arguments.
#include "publish/commands.hpp"

#include "json/write.hpp"

namespace json {

// Non-strings fail with a type error naming "enum Tier". A string's index in kTierNames becomes
// the enum value, so that array must list names in the enum's order: high, mid, low.
Result<publish::Tier> Read<publish::Tier>::read(const Value& value) {
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "enum Tier"));
  auto index = read_variant(value, publish::kTierNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<publish::Tier>(*index);
}

}  // namespace json

namespace publish {

namespace {

// Turns the JSON reader's structured error into its message text.
template <typename T>
std::expected<T, std::string> lift(json::Result<T> result) {
  if (!result) return std::unexpected(result.error().to_string());
  return std::move(*result);
}

// A required member of a peer command's arguments, read with the JSON reader.
template <typename T>
std::expected<T, std::string> member(const json::Value& args, std::string_view key) {
  // Non-object arguments get a type error. An absent key gets the reader's missing-field error,
  // which names the key.
  if (args.kind != json::Kind::Object) {
    return std::unexpected(json::invalid_type(args, "a map").to_string());
  }
  const json::Value* value = args.find(key);
  if (value == nullptr) return std::unexpected(json::missing_field(args, key).to_string());
  return lift(json::read<T>(*value));
}

}  // namespace

// Optional fields keep the defaults they have here when absent: no STUN server, whip false,
// maxTier High. clientId length and generation 0 are not checked here; admission checks them.
std::expected<Create, std::string> read_create(const json::Value& args) {
  Create create;
  const json::Field fields[] = {
      json::required("clientId", create.client_id),
      json::required("generation", create.generation),
      json::optional("stunServer", create.stun_server),
      json::required("turnServers", create.turn_servers),
      json::required("relayOnly", create.relay_only),
      json::required("orderedInput", create.ordered_input),
      json::optional("whip", create.whip),
      json::optional("maxTier", create.max_tier),
      json::optional("supportSource", create.support_source),
      json::optional("localAddress", create.local_address),
  };
  if (auto read = json::read_struct(args, "struct Create", fields); !read) {
    return std::unexpected(read.error().to_string());
  }
  return create;
}

// The fields are read from the object under "ice", not from args itself. The candidate's length is
// not bounded here.
std::expected<Ice, std::string> read_ice(const json::Value& args) {
  if (args.kind != json::Kind::Object) {
    return std::unexpected(json::invalid_type(args, "a map").to_string());
  }
  const json::Value* value = args.find("ice");
  if (value == nullptr) return std::unexpected(json::missing_field(args, "ice").to_string());
  Ice ice;
  const json::Field fields[] = {
      json::required("candidate", ice.candidate),
      json::required("sdpMLineIndex", ice.sdp_mline_index),
      json::optional("usernameFragment", ice.username_fragment),
  };
  if (auto read = json::read_struct(*value, "struct Ice", fields); !read) {
    return std::unexpected(read.error().to_string());
  }
  return ice;
}

// Fails if "tier" is missing, or if its string is not one of high, mid or low.
std::expected<Tier, std::string> read_tier(const json::Value& args) {
  return member<Tier>(args, "tier");
}

// Checked by hand rather than by the reader, so the errors are the fixed texts the header lists.
// Generation 0 passes here.
std::expected<PeerIdentity, std::string> read_peer_identity(const json::Value& args) {
  const json::Value* client = args.kind == json::Kind::Object ? args.find("clientId") : nullptr;
  if (client == nullptr || client->kind != json::Kind::String) {
    return std::unexpected("peer clientId required");
  }
  // args is known to be an object here, because the clientId check above returned otherwise.
  const json::Value* generation = args.find("generation");
  if (generation == nullptr || generation->kind != json::Kind::Unsigned) {
    return std::unexpected("peer generation required");
  }
  return PeerIdentity{client->string, generation->unsigned_number};
}

std::expected<std::string, std::string> read_answer_sdp(const json::Value& args) {
  const json::Value* sdp = args.kind == json::Kind::Object ? args.find("sdp") : nullptr;
  // A string of exactly kMaxAnswerBytes is accepted; one byte more is refused.
  if (sdp == nullptr || sdp->kind != json::Kind::String || sdp->string.size() > kMaxAnswerBytes) {
    return std::unexpected("bounded answer SDP required");
  }
  return sdp->string;
}

// The payload may be any JSON value. It is re-serialised compactly, and a missing payload becomes
// the text "null".
std::expected<SendArgs, std::string> read_send(const json::Value& args) {
  const json::Value* label = args.kind == json::Kind::Object ? args.find("label") : nullptr;
  if (label == nullptr || label->kind != json::Kind::String) {
    return std::unexpected("data channel label required");
  }
  const json::Value* payload = args.find("payload");
  return SendArgs{label->string, payload == nullptr ? std::string("null")
                                                    : json::write(json::to_nlohmann(*payload))};
}

}  // namespace publish
