// What the retransmission sender knows of the media it forwards: the payload-type, SSRC and
// clock-rate maps, and one history and retransmission stream per media SSRC.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "rtxsend/history.hpp"

namespace rsrtp::rtx {

struct Limits {
  uint32_t max_packets = 0;
  uint32_t max_time_ms = 0;
};

// A packet to retransmit and the header fields of its retransmission.
struct Retransmission {
  BufferRef original;
  uint8_t payload_type = 0;
  uint32_t ssrc = 0;
  uint16_t seqnum = 0;
};

class Streams {
 public:
  enum class Target { Media, Retransmission, Foreign };

  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  ~Streams();

  // Map properties: structures whose field names are decimal payload types or SSRCs.
  void set_payload_type_map(const GstStructure* map);
  void set_clock_rate_map(const GstStructure* map);
  void set_ssrc_map(const GstStructure* map);
  GstStructure* payload_type_map() const;  // a copy, or null
  GstStructure* clock_rate_map() const;
  void set_caps_clock_rate(uint8_t payload_type, uint32_t clock_rate);

  // Keeps `buffer` for retransmission when its payload type has a retransmission payload
  // type, then applies the history bounds.
  void remember(GstBuffer* buffer, const Limits& limits);
  Target target(uint32_t ssrc) const;
  // The retransmission of (ssrc, seqnum) with the next sequence number of its stream, or
  // nothing when the packet is no longer kept.
  std::optional<Retransmission> take(uint32_t ssrc, uint16_t seqnum);
  // Gives back the sequence number of a retransmission that was not sent.
  void give_back(const Retransmission& retransmission);
  // An SSRC collision reported downstream: a colliding retransmission stream takes a new
  // SSRC (true); a colliding media stream is forgotten (false, the event goes upstream).
  bool collision(uint32_t ssrc);
  void clear();

 private:
  struct Stream {
    uint32_t rtx_ssrc = 0;
    uint16_t next_seqnum = 0;
    History history;
  };

  uint32_t fresh_ssrc_locked() const;
  Stream& stream_locked(uint32_t ssrc);
  uint32_t clock_rate_locked(uint8_t payload_type) const;

  mutable std::mutex mutex_;
  std::map<uint8_t, uint8_t> payload_types_;
  std::map<uint8_t, uint32_t> clock_rates_;
  std::map<uint8_t, uint32_t> caps_clock_rates_;
  std::map<uint32_t, uint32_t> ssrc_map_;
  GstStructure* payload_type_map_ = nullptr;
  GstStructure* clock_rate_map_ = nullptr;
  std::unordered_map<uint32_t, Stream> streams_;
};

}  // namespace rsrtp::rtx
