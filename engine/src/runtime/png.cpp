// New-file PNG writer over libspng with a fixed 8192-byte write buffer.
#include "runtime/png.hpp"

#include <fcntl.h>
#include <spng.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace runtime {

namespace {

// Joins the C library's text for the error number with the number itself, for example "No such
// file or directory (os error 2)", so callers can report an errno the same way everywhere.
std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Collects bytes into an 8192-byte buffer and writes it out when full.
class BufferedFile {
 public:
  // Takes ownership of an already open descriptor; the destructor closes it unless finish has
  // already handed it off by setting fd_ to -1.
  explicit BufferedFile(int fd) : fd_(fd) {}
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // The buffer is drained only when it is full and more bytes remain, so a final partial buffer
  // stays in memory until finish. A false return means a write failed, with the errno kept in
  // error_.
  bool write(const uint8_t* data, size_t size) {
    while (size > 0) {
      if (used_ == buffer_.size() && !drain()) return false;
      const size_t take = std::min(size, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, data, take);
      used_ += take;
      data += take;
      size -= take;
    }
    return true;
  }

  // Flushes what is left and then closes. std::exchange puts -1 in fd_ before close runs, so the
  // destructor never closes the descriptor a second time, even when close reports an error.
  std::expected<void, std::string> finish() {
    if (!drain()) return std::unexpected(os_error(error_));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
  }

  int error() const { return error_; }

 private:
  // Loops because write may accept only part of the bytes; an EINTR interruption is retried. used_
  // is reset only after every buffered byte has been written, so a failure leaves the buffer as it
  // was.
  bool drain() {
    size_t done = 0;
    while (done < used_) {
      const ssize_t written = ::write(fd_, buffer_.data() + done, used_ - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      done += static_cast<size_t>(written);
    }
    used_ = 0;
    return true;
  }

  int fd_;
  std::array<uint8_t, 8192> buffer_{};
  size_t used_ = 0;
  int error_ = 0;
};

// libspng's write callback: `user` is the BufferedFile registered in write_new_png. Returning
// SPNG_IO_ERROR makes libspng stop encoding and hand that code back.
int write_chunk(spng_ctx*, void* user, void* data, size_t length) {
  auto& file = *static_cast<BufferedFile*>(user);
  return file.write(static_cast<const uint8_t*>(data), length) ? 0 : SPNG_IO_ERROR;
}

// Deleter that lets unique_ptr free the encoder context on every return path.
struct ContextFree {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

}  // namespace

std::expected<void, std::string> write_new_png(const std::filesystem::path& path,
                                               std::span<const uint8_t> rgba, uint32_t width,
                                               uint32_t height) {
  // Computed in size_t, so 1920 × 1080 × 4 gives 8294400 bytes. Bytes past this count are accepted
  // but never encoded, because only `needed` is passed to the encoder.
  const size_t needed = size_t{width} * height * 4;
  if (width == 0 || height == 0 || rgba.size() < needed) {
    return std::unexpected("invalid qualification frame length");
  }
  // O_EXCL makes the open fail when the path already exists, so no existing file is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  BufferedFile file(fd);

  // Declared after `file`, so the context is destroyed first, while the stream it writes into
  // still exists.
  std::unique_ptr<spng_ctx, ContextFree> context(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!context) return std::unexpected("PNG encoder unavailable");
  // libspng reports a failed callback only as SPNG_IO_ERROR; when the buffer recorded an errno,
  // that OS error is reported instead of libspng's generic text.
  auto check = [&](int code) -> std::expected<void, std::string> {
    if (code == 0) return {};
    if (code == SPNG_IO_ERROR && file.error() != 0) return std::unexpected(os_error(file.error()));
    return std::unexpected(fmt::format("PNG encoding failed: {}", spng_strerror(code)));
  };
  if (auto ok = check(spng_set_png_stream(context.get(), write_chunk, &file)); !ok) return ok;
  spng_ihdr header{};
  header.width = width;
  header.height = height;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (auto ok = check(spng_set_ihdr(context.get(), &header)); !ok) return ok;
  // SPNG_ENCODE_FINALIZE makes libspng write every remaining chunk, so afterwards all of the PNG
  // has gone through write_chunk and only the buffer's tail is left for finish.
  if (auto ok = check(spng_encode_image(context.get(), rgba.data(), needed, SPNG_FMT_PNG,
                                        SPNG_ENCODE_FINALIZE));
      !ok) {
    return ok;
  }
  return file.finish();
}

}  // namespace runtime
