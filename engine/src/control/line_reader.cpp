// Line framing over read(2), keeping what was read past a line for the next one.
#include "control/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace control {

LineRead LineReader::next() {
  size_t searched = start_;
  for (;;) {
    const size_t newline = pending_.find('\n', searched);
    const size_t held = pending_.size() - start_;
    if (newline != std::string::npos) {
      const size_t length = newline + 1 - start_;
      if (length > max_bytes_) break;
      std::string line = pending_.substr(start_, length);
      start_ += length;
      return line;
    }
    if (held > max_bytes_) break;
    // Keep only the unreturned bytes before reading more.
    pending_.erase(0, start_);
    start_ = 0;
    searched = pending_.size();
    char chunk[kChunk];
    const ssize_t count = ::read(fd_, chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) continue;  // interrupted before anything was read
      return ReadFailure{
          fmt::format("control input read failed: {}", std::generic_category().message(errno))};
    }
    if (count == 0) {
      if (pending_.empty()) return EndOfInput{};
      return std::exchange(pending_, {});  // a last line without its newline
    }
    pending_.append(chunk, static_cast<size_t>(count));
  }
  return ReadFailure{fmt::format("control line longer than {} bytes", max_bytes_)};
}

}  // namespace control
