// File-descriptor writing for the outgoing lines.
#include "control/writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace control {

// Only an owned descriptor is closed, so the writer from media_output leaves standard output open.
FdWriter::~FdWriter() {
  if (owned_) ::close(fd_);
}

// A partial write drops the bytes that went out and loops on the rest. EINTR is retried; any other
// error returns errno's message and leaves the rest unwritten.
std::expected<void, std::string> FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;  // interrupted before anything was written
      return std::unexpected(
          fmt::format("write failed: {}", std::generic_category().message(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

std::unique_ptr<Writer> media_output() {
  return std::make_unique<FdWriter>(STDOUT_FILENO, false);
}

BufferedWriter::BufferedWriter(std::unique_ptr<Writer> inner, size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity) {
  // Reserving up front means appends up to the capacity never reallocate.
  buffer_.reserve(capacity_);
}

std::expected<void, std::string> BufferedWriter::write(std::string_view bytes) {
  // With capacity 8192 and 8000 bytes buffered, a 300-byte write overflows. The buffer goes out
  // first, then the 300 bytes are appended, which keeps the bytes in order.
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto done = write_buffer(); !done) return done;
  }
  if (bytes.size() >= capacity_) return inner_->write(bytes);
  buffer_.append(bytes);
  return {};
}

std::expected<void, std::string> BufferedWriter::flush() {
  if (auto done = write_buffer(); !done) return done;
  return inner_->flush();
}

std::expected<void, std::string> BufferedWriter::write_buffer() {
  // With nothing buffered, no inner write is made, so flush only flushes the inner writer.
  if (buffer_.empty()) return {};
  auto done = inner_->write(buffer_);
  // Bytes that failed to go out are not retried.
  buffer_.clear();
  return done;
}

}  // namespace control
