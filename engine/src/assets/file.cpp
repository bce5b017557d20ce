// Bounded reads of regular files through open/fstat/read, so that the kind and size of
// the file are checked on the descriptor that is read, not on a path that may change.
#include "assets/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace assets {

namespace {

ReadError os_error(int code) {
  return ReadError{std::generic_category().message(code), code};
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string ReadError::with_code() const {
  return os_error == 0 ? text : fmt::format("{} (os error {})", text, os_error);
}

std::expected<std::vector<uint8_t>, ReadError> read_regular_file(const std::filesystem::path& path,
                                                                 size_t max_bytes) {
  // A NUL byte would cut the name short and open some other file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  // O_NONBLOCK: opening a FIFO without a writer must not wait; regular files ignore it.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return std::unexpected(os_error(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(status.st_mode)) return std::unexpected(ReadError{"not a regular file", 0});
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > max_bytes)
    return std::unexpected(os_error(EFBIG));

  std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size));
  size_t filled = 0;
  for (;;) {
    // A file that grew since fstat is read up to the bound and one byte more, to notice it.
    if (filled == bytes.size()) {
      if (bytes.size() > max_bytes) return std::unexpected(os_error(EFBIG));
      bytes.resize(std::min(max_bytes + 1, std::max<size_t>(bytes.size() * 2, 4096)));
    }
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > max_bytes) return std::unexpected(os_error(EFBIG));
  bytes.resize(filled);
  return bytes;
}

std::expected<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kMaxAssetFileBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

}  // namespace assets
