// Pending retransmissions of the retransmission sender.
#include "rtxsend/pending.hpp"

#include <algorithm>

namespace rsrtp::rtx {

PendingQueue::Offer PendingQueue::offer(BufferRef packet, uint32_t limit) {
  const uint64_t size = gst_buffer_get_size(packet.get());
  std::lock_guard lock(mutex_);
  if (flushing_) return Offer::Flushing;
  // The packet being pushed still counts, so with a limit of 1000, 600 queued and 300 in flight, a
  // 200-byte packet overflows at 1100.
  const uint64_t pending = queued_bytes_ + in_flight_bytes_;
  if (limit > 0 && pending + size > limit) {
    overflowed_ = true;
    return Offer::Overflow;
  }
  queued_bytes_ += size;
  peak_bytes_ = std::max(peak_bytes_, pending + size);
  packets_.push_back(std::move(packet));
  wake_.notify_one();
  return Offer::Queued;
}

BufferRef PendingQueue::next() {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups, and flushing is checked before any queued
  // packet.
  wake_.wait(lock, [this] { return flushing_ || !packets_.empty(); });
  if (flushing_) return {};
  BufferRef packet = std::move(packets_.front());
  packets_.pop_front();
  const uint64_t size = gst_buffer_get_size(packet.get());
  queued_bytes_ -= size;
  // This is an assignment, not an addition: it holds one packet's size, which sent then clears.
  in_flight_bytes_ = size;
  return packet;
}

void PendingQueue::sent() {
  std::lock_guard lock(mutex_);
  in_flight_bytes_ = 0;
}

void PendingQueue::set_flushing(bool flushing) {
  std::lock_guard lock(mutex_);
  flushing_ = flushing;
  if (flushing) {
    // Only queued packets are dropped; the in-flight bytes stay counted until sent.
    packets_.clear();
    queued_bytes_ = 0;
  }
  wake_.notify_all();
}

void PendingQueue::reset_marks() {
  std::lock_guard lock(mutex_);
  // The peak restarts from the bytes still pending, not from zero.
  peak_bytes_ = queued_bytes_ + in_flight_bytes_;
  overflowed_ = false;
}

uint64_t PendingQueue::pending_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_ + in_flight_bytes_;
}

uint64_t PendingQueue::peak_bytes() const {
  std::lock_guard lock(mutex_);
  return peak_bytes_;
}

bool PendingQueue::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

}  // namespace rsrtp::rtx
