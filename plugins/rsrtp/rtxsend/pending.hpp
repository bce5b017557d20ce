// Retransmissions waiting for the sender's own streaming task, with their byte accounting:
// bytes queued plus the packet being pushed count as pending until the push returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "rtxsend/buffer_ref.hpp"

namespace rsrtp::rtx {

class PendingQueue {
 public:
  enum class Offer { Queued, Overflow, Flushing };

  // Queues `packet` unless that would take the pending bytes above `limit` (0 = no
  // limit); an overflowing packet is not queued and marks the queue overflowed.
  Offer offer(BufferRef packet, uint32_t limit);
  // Waits for the next packet; empty once the queue is flushing. The packet stays counted
  // until `sent`.
  BufferRef next();
  void sent();
  // Flushing wakes the task and refuses new packets; it drops what is queued.
  void set_flushing(bool flushing);
  // Forgets the peak and the overflow mark (a new stream starts).
  void reset_marks();

  uint64_t pending_bytes() const;
  uint64_t peak_bytes() const;
  bool overflowed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<BufferRef> packets_;
  uint64_t queued_bytes_ = 0;
  uint64_t in_flight_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
  bool overflowed_ = false;
  bool flushing_ = true;
};

}  // namespace rsrtp::rtx
