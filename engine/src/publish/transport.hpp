// Counters of the traffic through a peer's ICE and DTLS elements, for telling where a peer's
// packets stop when a session stalls.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

namespace publish {

struct TransportCounters {
  std::atomic<uint64_t> nice{0};
  std::atomic<uint64_t> dtls_bin{0};
  std::atomic<uint64_t> dtls_decrypt{0};
  std::atomic<uint64_t> dtls_encrypt{0};
  std::atomic<uint64_t> nice_sent{0};
  // {"dtlsBin", "dtlsDecrypt", "dtlsEncrypt", "nice", "niceSent"}: peerState "transportPackets".
  nlohmann::json to_json() const;

  // Records `element` as instrumented; false when it already was.
  bool claim(GstElement* element);
  // How many elements carry a counting probe (or were claimed for one).
  size_t instrumented() const;

 private:
  mutable std::mutex mutex_;
  std::set<const void*> instrumented_;
};

std::shared_ptr<TransportCounters> observe_transport(GstElement* webrtcbin);

}  // namespace publish
