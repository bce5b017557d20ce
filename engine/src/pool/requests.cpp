// Strict reading of the "input." command bodies.
#include "pool/requests.hpp"

#include <array>
#include <string_view>

#include "json/read.hpp"
#include "scene/read.hpp"

namespace json {

// Binds each JSON name to a member of the local `ice`, so read_struct fills the struct in place
// before it is returned; only "stunServer" is marked optional. It serves the nested "ice" object
// of a vessor transport.
template <>
struct Read<pool::IceConfiguration> {
  static Result<pool::IceConfiguration> read(const Value& value) {
    pool::IceConfiguration ice;
    const std::array fields = {optional("stunServer", ice.stun_server),
                               required("turnServers", ice.turn_servers),
                               required("relayOnly", ice.relay_only)};
    // The label names the struct in the reader's error text, so a failure here points at
    // IceConfiguration rather than at the enclosing command.
    if (auto done = read_struct(value, "struct IceConfiguration", fields); !done) {
      return std::unexpected(done.error());
    }
    return ice;
  }
};

namespace {

// The position of each tag is the variant index that read_tagged reports, and read_transport_body
// maps index 0 to webrtc and every other index to vessor, so the order and count of these names
// must stay as they are.
constexpr std::array<std::string_view, 2> kTransportKinds = {"webrtc", "vessor"};

Result<pool::Transport> read_transport_body(const Value& body, size_t kind) {
  if (kind == 0) {
    // The webrtc variant carries the ICE fields flat beside "kind", not nested under "ice":
    // {"kind":"webrtc","turnServers":[],"relayOnly":false} reads into webrtc.ice.
    pool::WebrtcTransport webrtc;
    const std::array fields = {optional("stunServer", webrtc.ice.stun_server),
                               required("turnServers", webrtc.ice.turn_servers),
                               required("relayOnly", webrtc.ice.relay_only)};
    if (auto done = read_struct(body, "struct variant Transport::webrtc", fields); !done) {
      return std::unexpected(done.error());
    }
    return webrtc;
  }
  // Here ICE settings are a nested, optional "ice" object, read through Read<IceConfiguration>
  // above, while the server address, port, stream id and local addresses are all required.
  pool::VessorTransport vessor;
  const std::array fields = {required("host", vessor.host), required("port", vessor.port),
                             required("streamId", vessor.stream_id),
                             required("localAddresses", vessor.local_addresses),
                             optional("ice", vessor.ice)};
  if (auto done = read_struct(body, "struct variant Transport::vessor", fields); !done) {
    return std::unexpected(done.error());
  }
  return vessor;
}

}  // namespace

// Internally tagged by "kind": the tag is taken out and the rest read as the variant.
template <>
struct Read<pool::Transport> {
  static Result<pool::Transport> read(const Value& value) {
    // The tag is checked against kTransportKinds and removed, leaving the body and the index of
    // the matched name.
    auto tagged = read_tagged(value, "internally tagged enum Transport", kTransportKinds);
    if (!tagged) return std::unexpected(tagged.error());
    return read_transport_body(tagged->body, tagged->variant);
  }
};

}  // namespace json

namespace pool {

namespace {

// Turns the JSON reader's structured error into its text, so every pool command reports a plain
// string message.
template <typename T>
std::expected<T, std::string> lift(json::Result<T> result) {
  if (!result) return std::unexpected(result.error().to_string());
  return std::move(*result);
}

// The same conversion for read_struct, which fills its fields in place and returns nothing on
// success.
std::expected<void, std::string> lift(json::Result<void> result) {
  if (!result) return std::unexpected(result.error().to_string());
  return {};
}

}  // namespace

// Only "h264Reorder" and "continuous" may be omitted; the nested "transport" is read through
// Read<pool::Transport> by its "kind" tag.
std::expected<Open, std::string> read_open(const json::Value& args) {
  Open open;
  const std::array fields = {json::required("sourceId", open.source_id),
                             json::required("generation", open.generation),
                             json::required("jitterBufferMs", open.jitter_buffer_ms),
                             json::optional("h264Reorder", open.h264_reorder),
                             json::required("freezeThresholdMs", open.freeze_threshold_ms),
                             json::optional("continuous", open.continuous),
                             json::required("transport", open.transport)};
  if (auto done = lift(json::read_struct(args, "struct Open", fields)); !done) {
    return std::unexpected(done.error());
  }
  return open;
}

std::expected<Key, std::string> read_key(const json::Value& args) {
  Key key;
  const std::array fields = {json::required("sourceId", key.source_id),
                             json::required("generation", key.generation)};
  if (auto done = lift(json::read_struct(args, "struct Key", fields)); !done) {
    return std::unexpected(done.error());
  }
  return key;
}

// The wire form is flat: "sourceId" and "generation" sit beside "index" and "candidate" and are
// written into the nested key.
std::expected<Candidate, std::string> read_candidate(const json::Value& args) {
  Candidate candidate;
  const std::array fields = {json::required("sourceId", candidate.key.source_id),
                             json::required("generation", candidate.key.generation),
                             json::required("index", candidate.index),
                             json::required("candidate", candidate.candidate)};
  if (auto done = lift(json::read_struct(args, "struct Candidate", fields)); !done) {
    return std::unexpected(done.error());
  }
  return candidate;
}

// The SDP "type" stays text at this stage; nothing here checks it against known description types.
std::expected<Description, std::string> read_description(const json::Value& args) {
  Description description;
  const std::array fields = {json::required("sourceId", description.key.source_id),
                             json::required("generation", description.key.generation),
                             json::required("type", description.type),
                             json::required("sdp", description.sdp)};
  if (auto done = lift(json::read_struct(args, "struct Description", fields)); !done) {
    return std::unexpected(done.error());
  }
  return description;
}

// Null data means no flag; any other non-object is a type error; a missing or null
// "includeRecovery" also means false. For example {} gives false, {"includeRecovery":true} gives
// true, and [] is rejected as not a map.
std::expected<bool, std::string> read_include_recovery(const json::Value& args) {
  if (args.kind == json::Kind::Null) return false;
  if (args.kind != json::Kind::Object) {
    return std::unexpected(json::invalid_type(args, "a map").to_string());
  }
  const json::Value* flag = args.find("includeRecovery");
  if (flag == nullptr || flag->kind == json::Kind::Null) return false;
  return lift(json::read<bool>(*flag));
}

}  // namespace pool
