// Owning handle for one GstBuffer reference, used by the retransmission sender's queues.
#pragma once

#include <gst/gst.h>

#include <utility>

namespace rsrtp::rtx {

// Holds at most one reference. adopt takes over the caller's reference, while borrow adds a
// reference and leaves the caller's own untouched.
class BufferRef {
 public:
  BufferRef() = default;
  static BufferRef adopt(GstBuffer* buffer) { return BufferRef(buffer); }
  static BufferRef borrow(GstBuffer* buffer) { return BufferRef(gst_buffer_ref(buffer)); }
  // Copying adds a reference, and a null handle copies as null.
  BufferRef(const BufferRef& other)
      : buffer_(other.buffer_ ? gst_buffer_ref(other.buffer_) : nullptr) {}
  BufferRef(BufferRef&& other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
  // Copy-and-swap: the old buffer's reference is dropped when `other` goes out of scope.
  BufferRef& operator=(BufferRef other) noexcept {
    std::swap(buffer_, other.buffer_);
    return *this;
  }
  ~BufferRef() {
    if (buffer_ != nullptr) gst_buffer_unref(buffer_);
  }
  GstBuffer* get() const { return buffer_; }
  // Hands the reference to the caller and leaves the handle null, e.g. for gst_pad_push, which
  // takes ownership.
  GstBuffer* release() { return std::exchange(buffer_, nullptr); }
  explicit operator bool() const { return buffer_ != nullptr; }

 private:
  explicit BufferRef(GstBuffer* buffer) : buffer_(buffer) {}
  GstBuffer* buffer_ = nullptr;
};

}  // namespace rsrtp::rtx
