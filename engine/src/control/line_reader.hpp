// Splits the bytes of a file descriptor into lines of bounded length.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace control {

struct EndOfInput {};
struct ReadFailure {
  std::string message;
};
// One line with its newline; the last line of the input may lack it.
using LineRead = std::variant<std::string, EndOfInput, ReadFailure>;

class LineReader {
 public:
  // Reads from `fd`; lines longer than `max_bytes` (newline included) are failures.
  LineReader(int fd, size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}

  // Blocks until a whole line, the end of the input or a failure.
  LineRead next();

 private:
  static constexpr size_t kChunk = 65'536;

  int fd_;
  size_t max_bytes_;
  std::string pending_;  // bytes read and not yet returned start at `start_`
  size_t start_ = 0;
};

}  // namespace control
