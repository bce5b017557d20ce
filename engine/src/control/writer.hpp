// Byte sinks for the channel's outgoing lines: the process's standard output in the
// program, any file descriptor (a pipe in tests), and the writer thread's fixed buffer.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace control {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes every byte or fails.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
  virtual std::expected<void, std::string> flush() = 0;
};

// Writes straight to a file descriptor (no buffering of its own, so flush has nothing to
// do). An owned descriptor is closed with the writer, which tells a reader on the other end
// of a pipe that the stream is over.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  ~FdWriter() override;

  std::expected<void, std::string> write(std::string_view bytes) override;
  std::expected<void, std::string> flush() override { return {}; }

 private:
  int fd_;
  bool owned_;
};

// The engine's media output: a writer on the process's standard output, usable from any one
// thread at a time. Standard output itself is left open when the writer goes away.
std::unique_ptr<Writer> media_output();

// Collects small writes into one buffer of `capacity` bytes so that a message leaves in as
// few writes as possible; writes of a buffer's size or more go straight through.
class BufferedWriter {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit BufferedWriter(std::unique_ptr<Writer> inner, size_t capacity = kCapacity);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  std::expected<void, std::string> write(std::string_view bytes);
  // Writes out the buffer and flushes the underlying writer.
  std::expected<void, std::string> flush();

 private:
  std::expected<void, std::string> write_buffer();

  std::unique_ptr<Writer> inner_;
  std::string buffer_;
  size_t capacity_;
};

}  // namespace control
