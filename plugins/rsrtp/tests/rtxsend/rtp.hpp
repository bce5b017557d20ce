// Helpers of the retransmission sender's tests: loading the plug-in under test, making and
// reading RTP packets, and a small pipeline around the element.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gst/ref.hpp"

namespace rtxtest {

// Initialises GStreamer and loads our plug-in from the build's plug-in folder.
void load_rsrtp();

struct Packet {
  uint8_t payload_type = 0;
  uint32_t ssrc = 0;
  uint16_t seqnum = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  std::vector<uint8_t> payload;
};

gst::MiniRef<GstBuffer> make_packet(const Packet& packet);
std::optional<Packet> read_packet(GstBuffer* buffer);
// A payload of `size` bytes that differs from packet to packet.
std::vector<uint8_t> payload_for(uint16_t seqnum, size_t size);

gst::Ref<GstElement> element_named(GstElement* bin, const char* name);
// A map property's structure: decimal keys (payload types, SSRCs) to unsigned values.
GstStructure* map_structure(const char* name,
                            const std::vector<std::pair<uint32_t, uint32_t>>& entries);

GstEvent* retransmission_request(uint32_t ssrc, uint16_t seqnum);

// Polls `done` every few milliseconds until it holds or `deadline` passes.
bool wait_for(const std::function<bool()>& done,
              std::chrono::milliseconds deadline = std::chrono::seconds(20));

// "appsrc name=src ! <middle> ! appsink name=sink", playing.
class Chain {
 public:
  Chain(const std::string& caps, const std::string& middle);
  ~Chain();
  GstElement* element(const char* name) const;
  void push(const Packet& packet);
  // The next packet that reached the sink, waiting at most `deadline`.
  std::optional<Packet> pull(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Sends an upstream event from the sink, as a depayloader or jitter buffer would.
  bool request(uint32_t ssrc, uint16_t seqnum);
  GstElement* pipeline() const { return pipeline_.get(); }

 private:
  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstElement> src_;
  gst::Ref<GstElement> sink_;
};

}  // namespace rtxtest
