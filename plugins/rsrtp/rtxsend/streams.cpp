// Media streams of the retransmission sender: maps, histories and retransmission SSRCs.
#include "rtxsend/streams.hpp"

#include <gst/rtp/rtp.h>

#include <charconv>
#include <string_view>

namespace rsrtp::rtx {

namespace {

// Reads a map structure's fields as (decimal key, unsigned value) pairs; fields whose
// name is not a number or whose value is not an integer are skipped.
template <typename Key, typename Value>
std::map<Key, Value> read_map(const GstStructure* map) {
  std::map<Key, Value> result;
  // A null map yields an empty map, so clearing the payload-type map makes remember() keep
  // nothing.
  if (map == nullptr) return result;
  const gint fields = gst_structure_n_fields(map);
  for (gint i = 0; i < fields; ++i) {
    const std::string_view name = gst_structure_nth_field_name(map, static_cast<guint>(i));
    uint64_t key = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), key);
    // The whole field name must parse as a number: "96" is kept, while "96a" leaves end short and
    // "" sets an error, so both are skipped.
    if (error != std::errc() || end != name.data() + name.size()) continue;
    const GValue* value = gst_structure_get_value(map, name.data());
    uint64_t number = 0;
    // Both unsigned and non-negative signed integer values are accepted; a negative int is skipped
    // like any other type.
    if (G_VALUE_HOLDS_UINT(value)) {
      number = g_value_get_uint(value);
    } else if (G_VALUE_HOLDS_INT(value) && g_value_get_int(value) >= 0) {
      number = static_cast<uint64_t>(g_value_get_int(value));
    } else {
      continue;
    }
    // Names that parse to the same key, such as "096" and "96", collapse into one entry, and the
    // later field wins.
    result[static_cast<Key>(key)] = static_cast<Value>(number);
  }
  return result;
}

// The slot always owns its own deep copy. The old one is freed first, the caller keeps ownership
// of map, and null just clears the slot.
void replace(GstStructure*& slot, const GstStructure* map) {
  if (slot != nullptr) gst_structure_free(slot);
  slot = map ? gst_structure_copy(map) : nullptr;
}

}  // namespace

// Only the two stored structures need freeing; every other member cleans itself up.
Streams::~Streams() {
  if (payload_type_map_ != nullptr) gst_structure_free(payload_type_map_);
  if (clock_rate_map_ != nullptr) gst_structure_free(clock_rate_map_);
}

void Streams::set_payload_type_map(const GstStructure* map) {
  std::lock_guard lock(mutex_);
  replace(payload_type_map_, map);
  // The parsed lookup is rebuilt from the same structure, so remember() agrees with what
  // payload_type_map() returns.
  payload_types_ = read_map<uint8_t, uint8_t>(map);
}

void Streams::set_clock_rate_map(const GstStructure* map) {
  std::lock_guard lock(mutex_);
  replace(clock_rate_map_, map);
  clock_rates_ = read_map<uint8_t, uint32_t>(map);
}

void Streams::set_ssrc_map(const GstStructure* map) {
  std::lock_guard lock(mutex_);
  ssrc_map_ = read_map<uint32_t, uint32_t>(map);
  // Streams already running follow the new map too.
  for (auto& [ssrc, stream] : streams_) {
    // Streams whose SSRC is absent from the new map keep their current retransmission SSRC,
    // whether it was random or came from an earlier map.
    if (auto mapped = ssrc_map_.find(ssrc); mapped != ssrc_map_.end())
      stream.rtx_ssrc = mapped->second;
  }
}

GstStructure* Streams::payload_type_map() const {
  std::lock_guard lock(mutex_);
  // The caller receives a new copy to free, so the stored structure is never touched outside the
  // mutex.
  return payload_type_map_ ? gst_structure_copy(payload_type_map_) : nullptr;
}

GstStructure* Streams::clock_rate_map() const {
  std::lock_guard lock(mutex_);
  return clock_rate_map_ ? gst_structure_copy(clock_rate_map_) : nullptr;
}

void Streams::set_caps_clock_rate(uint8_t payload_type, uint32_t clock_rate) {
  std::lock_guard lock(mutex_);
  // Caps rates are kept apart from the clock-rate map, so a map entry overrides them in
  // clock_rate_locked().
  caps_clock_rates_[payload_type] = clock_rate;
}

// Caller holds mutex_. The clock-rate map is tried first, then the caps rate; a payload type found
// in neither gives 0.
uint32_t Streams::clock_rate_locked(uint8_t payload_type) const {
  if (auto found = clock_rates_.find(payload_type); found != clock_rates_.end())
    return found->second;
  if (auto found = caps_clock_rates_.find(payload_type); found != caps_clock_rates_.end())
    return found->second;
  return 0;
}

// Caller holds mutex_. It draws random values until one is neither a media SSRC, nor a
// retransmission SSRC in use, nor either side of any SSRC-map entry.
uint32_t Streams::fresh_ssrc_locked() const {
  while (true) {
    const uint32_t candidate = g_random_int();
    bool used = streams_.contains(candidate);
    for (const auto& [ssrc, stream] : streams_) used = used || stream.rtx_ssrc == candidate;
    for (const auto& [ssrc, rtx] : ssrc_map_) used = used || ssrc == candidate || rtx == candidate;
    if (!used) return candidate;
  }
}

// Caller holds mutex_. It finds the stream or creates it; a new stream takes its retransmission
// SSRC from the SSRC map when listed, otherwise a fresh one.
Streams::Stream& Streams::stream_locked(uint32_t ssrc) {
  auto found = streams_.find(ssrc);
  if (found != streams_.end()) return found->second;
  Stream stream;
  auto mapped = ssrc_map_.find(ssrc);
  stream.rtx_ssrc = mapped != ssrc_map_.end() ? mapped->second : fresh_ssrc_locked();
  // The range is half-open, so the first sequence number lies between 0 and 65535.
  stream.next_seqnum = static_cast<uint16_t>(g_random_int_range(0, 0x10000));
  return streams_.emplace(ssrc, std::move(stream)).first->second;
}

void Streams::remember(GstBuffer* buffer, const Limits& limits) {
  // The header fields are copied out and the buffer unmapped before taking the lock, and a buffer
  // that is not valid RTP is ignored.
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  const uint8_t payload_type = gst_rtp_buffer_get_payload_type(&rtp);
  const uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  const uint16_t seqnum = gst_rtp_buffer_get_seq(&rtp);
  const uint32_t rtp_time = gst_rtp_buffer_get_timestamp(&rtp);
  gst_rtp_buffer_unmap(&rtp);

  std::lock_guard lock(mutex_);
  auto rtx_type = payload_types_.find(payload_type);
  // Without a retransmission payload type no stream is created, so target() does not report that
  // SSRC as Media.
  if (rtx_type == payload_types_.end()) return;
  auto& stream = stream_locked(ssrc);
  stream.history.add(seqnum, {rtp_time, rtx_type->second, BufferRef::borrow(buffer)});
  // The history is trimmed after every add, with time converted through the payload type's clock
  // rate.
  stream.history.trim(limits.max_packets, limits.max_time_ms, clock_rate_locked(payload_type));
}

Streams::Target Streams::target(uint32_t ssrc) const {
  std::lock_guard lock(mutex_);
  // A media SSRC wins over an equal retransmission SSRC.
  if (streams_.contains(ssrc)) return Target::Media;
  for (const auto& [media, stream] : streams_) {
    if (stream.rtx_ssrc == ssrc) return Target::Retransmission;
  }
  return Target::Foreign;
}

std::optional<Retransmission> Streams::take(uint32_t ssrc, uint16_t seqnum) {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(ssrc);
  if (found == streams_.end()) return std::nullopt;
  auto& stream = found->second;
  const StoredPacket* packet = stream.history.find(seqnum);
  if (packet == nullptr) return std::nullopt;
  // The post-increment hands out the current number and wraps 65535 to 0.
  return Retransmission{packet->buffer, packet->rtx_payload_type, stream.rtx_ssrc,
                        stream.next_seqnum++};
}

void Streams::give_back(const Retransmission& retransmission) {
  std::lock_guard lock(mutex_);
  // Streams are matched by retransmission SSRC. Example: after taking 100, next is 101; giving
  // back 100 resets next to 100, but giving back 99 changes nothing.
  for (auto& [media, stream] : streams_) {
    // Only the latest number can be given back, so the stream stays without gaps.
    if (stream.rtx_ssrc == retransmission.ssrc &&
        uint16_t(stream.next_seqnum - 1) == retransmission.seqnum) {
      stream.next_seqnum = retransmission.seqnum;
    }
  }
}

bool Streams::collision(uint32_t ssrc) {
  std::lock_guard lock(mutex_);
  for (auto& [media, stream] : streams_) {
    if (stream.rtx_ssrc == ssrc) {
      // Only the first matching stream moves; its sequence numbers and history stay.
      stream.rtx_ssrc = fresh_ssrc_locked();
      return true;
    }
  }
  // An unknown SSRC erases nothing.
  streams_.erase(ssrc);
  return false;
}

void Streams::clear() {
  std::lock_guard lock(mutex_);
  // The property maps survive; only per-stream state and the caps rates are dropped.
  streams_.clear();
  caps_clock_rates_.clear();
}

}  // namespace rsrtp::rtx
