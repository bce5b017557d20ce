// Reading webrtcbin's statistics structure into the compact "peerStats" object.
#include "publish/stats.hpp"

#include <arpa/inet.h>
#include <gst/webrtc/webrtc.h>

#include <array>
#include <optional>
#include <string>

namespace publish {
namespace {

// An entry without a "type" field of the WebRTC stats enum type gives nullopt, and peer_stats
// skips it.
std::optional<GstWebRTCStatsType> stats_type(const GstStructure* entry) {
  const GValue* type = gst_structure_get_value(entry, "type");
  if (type == nullptr || !G_VALUE_HOLDS(type, GST_TYPE_WEBRTC_STATS_TYPE)) return std::nullopt;
  return static_cast<GstWebRTCStatsType>(g_value_get_enum(type));
}

const GstStructure* entry_at(const GstStructure* stats, const char* id) {
  // Entries are fields of the top structure, keyed by their id. A null id, a missing field or a
  // field that is not a structure gives null.
  const GValue* value = id == nullptr ? nullptr : gst_structure_get_value(stats, id);
  if (value == nullptr || !GST_VALUE_HOLDS_STRUCTURE(value)) return nullptr;
  return gst_value_get_structure(value);
}

void copy_uint64(const GstStructure* entry, const char* field, const char* key,
                 nlohmann::json& out) {
  const GValue* value = gst_structure_get_value(entry, field);
  // A field is copied only when it is present with the expected type; otherwise out keeps any
  // earlier value or lacks the key.
  if (value != nullptr && G_VALUE_HOLDS_UINT64(value)) out[key] = g_value_get_uint64(value);
}

void copy_number(const GstStructure* entry, const char* field, const char* key,
                 nlohmann::json& out) {
  const GValue* value = gst_structure_get_value(entry, field);
  if (value == nullptr) return;
  // Either a double or a float is accepted, and a float is widened to double.
  if (G_VALUE_HOLDS_DOUBLE(value)) out[key] = g_value_get_double(value);
  if (G_VALUE_HOLDS_FLOAT(value)) out[key] = double{g_value_get_float(value)};
}

void copy_int64(const GstStructure* entry, const char* field, const char* key,
                nlohmann::json& out) {
  const GValue* value = gst_structure_get_value(entry, field);
  if (value != nullptr && G_VALUE_HOLDS_INT64(value)) out[key] = g_value_get_int64(value);
}

// A field as text: strings as they are, enumerations by their nick.
std::optional<std::string> text_of(const GstStructure* entry, const char* field) {
  const GValue* value = gst_structure_get_value(entry, field);
  if (value == nullptr) return std::nullopt;
  if (G_VALUE_HOLDS_STRING(value)) {
    const char* text = g_value_get_string(value);
    if (text == nullptr) return std::nullopt;
    return std::string(text);
  }
  if (G_VALUE_HOLDS_ENUM(value)) {
    // The enum class is referenced only to look up the value's nick and is released afterwards. A
    // value the class does not define gives nullopt.
    GEnumClass* type = G_ENUM_CLASS(g_type_class_ref(G_VALUE_TYPE(value)));
    GEnumValue* named = g_enum_get_value(type, g_value_get_enum(value));
    std::optional<std::string> text;
    if (named != nullptr) text = named->value_nick;
    g_type_class_unref(type);
    return text;
  }
  return std::nullopt;
}

struct Address {
  std::string canonical;
  bool loopback = false;
};

// Only numeric IPv4 or IPv6 text parses; anything else gives nullopt, and add_candidate then
// leaves out the address keys. The canonical form is inet_ntop's rendering: "0:0::1" becomes "::1"
// and is loopback, and any IPv4 address starting with 127 is loopback.
std::optional<Address> ip_address(const std::string& text) {
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> written{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    inet_ntop(AF_INET, bytes.data(), written.data(), written.size());
    return Address{written.data(), bytes[0] == 127};
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    inet_ntop(AF_INET6, bytes.data(), written.data(), written.size());
    const std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return Address{written.data(), bytes == loopback};
  }
  return std::nullopt;
}

void add_candidate(const GstStructure* stats, const GstStructure* pair, const std::string& prefix,
                   nlohmann::json& out) {
  // The prefix selects the pair's "local-candidate-id" or "remote-candidate-id". The keys come out
  // as, for example, localCandidateAddress or remoteCandidatePort, and each one appears only when
  // its field can be read.
  const auto id = text_of(pair, (prefix + "-candidate-id").c_str());
  const GstStructure* candidate = id ? entry_at(stats, id->c_str()) : nullptr;
  if (candidate == nullptr) return;
  if (const auto address = text_of(candidate, "address")) {
    if (const auto parsed = ip_address(*address)) {
      out[prefix + "CandidateAddress"] = parsed->canonical;
      out[prefix + "CandidateLoopback"] = parsed->loopback;
    }
  }
  const GValue* port = gst_structure_get_value(candidate, "port");
  if (port != nullptr && G_VALUE_HOLDS_UINT(port))
    out[prefix + "CandidatePort"] = g_value_get_uint(port);
  if (const auto type = text_of(candidate, "candidate-type")) out[prefix + "CandidateType"] = *type;
  if (const auto protocol = text_of(candidate, "protocol"))
    out[prefix + "CandidateProtocol"] = *protocol;
}

}  // namespace

// Null stats give an empty object. Keys are written as entries are met, so when several entries
// share a type, the last one iterated decides the values. The candidate pair is resolved after the
// loop, from the last transport entry that names one.
nlohmann::json peer_stats(const GstStructure* stats) {
  nlohmann::json out = nlohmann::json::object();
  if (stats == nullptr) return out;
  std::optional<std::string> selected_pair;
  for (int i = 0; i < gst_structure_n_fields(stats); ++i) {
    const GstStructure* entry = entry_at(stats, gst_structure_nth_field_name(stats, i));
    const auto type = entry == nullptr ? std::nullopt : stats_type(entry);
    if (!type) continue;
    switch (*type) {
      case GST_WEBRTC_STATS_OUTBOUND_RTP:
        copy_uint64(entry, "bytes-sent", "bytesSent", out);
        copy_uint64(entry, "packets-sent", "packetsSent", out);
        copy_uint64(entry, "frames-sent", "framesSent", out);
        break;
      case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
        copy_number(entry, "round-trip-time", "currentRoundTripTime", out);
        copy_number(entry, "jitter", "jitter", out);
        copy_int64(entry, "packets-lost", "packetsLost", out);
        break;
      case GST_WEBRTC_STATS_TRANSPORT:
        if (auto pair = text_of(entry, "selected-candidate-pair-id")) selected_pair = pair;
        break;
      default:
        break;
    }
  }
  const GstStructure* pair = selected_pair ? entry_at(stats, selected_pair->c_str()) : nullptr;
  if (pair != nullptr) {
    add_candidate(stats, pair, "local", out);
    add_candidate(stats, pair, "remote", out);
  }
  return out;
}

}  // namespace publish
