// JPEG files from RGBA pictures: libjpeg-turbo writing through a fixed buffer into a new file.
//
// libjpeg reports errors through a callback that must not return; it jumps back to the
// encoding function, whose frame holds only C objects, so no destructor is skipped.
#include "snapshot/jpeg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// clang-format off
#include <cstdio>   // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace snapshot {

namespace {

std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

constexpr size_t kBufferBytes = 8192;
// Rows handed to the encoder per call: fewer calls, the same output.
constexpr uint32_t kRowsPerCall = 16;

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr info) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void no_message(j_common_ptr) {}

// The encoder's output: an 8192-byte buffer written to the file whenever it fills.
struct Destination {
  jpeg_destination_mgr base;
  int fd;
  int os_error;
  std::array<JOCTET, kBufferBytes> buffer;
};

bool write_all(Destination& destination, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t written =
        ::write(destination.fd, destination.buffer.data() + done, length - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      destination.os_error = errno;
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

void init_destination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<Destination*>(info->dest);
  destination->base.next_output_byte = destination->buffer.data();
  destination->base.free_in_buffer = destination->buffer.size();
}

// Called with the whole buffer full (libjpeg ignores free_in_buffer here).
boolean empty_output_buffer(j_compress_ptr info) {
  auto* destination = reinterpret_cast<Destination*>(info->dest);
  if (!write_all(*destination, destination->buffer.size())) {
    info->err->msg_code = JERR_FILE_WRITE;
    (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
  }
  init_destination(info);
  return TRUE;
}

void term_destination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<Destination*>(info->dest);
  if (!write_all(*destination, destination->buffer.size() - destination->base.free_in_buffer)) {
    info->err->msg_code = JERR_FILE_WRITE;
    (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
  }
}

// Encodes into `fd`; on failure returns false with the reason in `errors.message` or, for a
// failed write, the system's error number in `destination.os_error`.
bool encode(Destination& destination, ErrorManager& errors, const uint8_t* rgba, uint32_t width,
            uint32_t height, int quality) {
  jpeg_compress_struct info;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_error;
  errors.base.output_message = no_message;
  errors.message[0] = '\0';
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  destination.base.init_destination = init_destination;
  destination.base.empty_output_buffer = empty_output_buffer;
  destination.base.term_destination = term_destination;
  info.dest = &destination.base;
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  // libjpeg-turbo's RGBX input drops every fourth byte as it converts the colours.
  info.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const size_t stride = size_t{width} * 4;
  std::array<JSAMPROW, kRowsPerCall> rows;
  while (info.next_scanline < height) {
    const uint32_t count = std::min(kRowsPerCall, height - info.next_scanline);
    for (uint32_t i = 0; i < count; ++i) {
      rows[i] = const_cast<JSAMPROW>(rgba + (info.next_scanline + i) * stride);
    }
    jpeg_write_scanlines(&info, rows.data(), count);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::expected<uint64_t, std::string> write_new_jpeg(const std::filesystem::path& path,
                                                    std::span<const uint8_t> rgba, uint32_t width,
                                                    uint32_t height, uint8_t quality) {
  if (rgba.size() != size_t{width} * height * 4) return std::unexpected("RGBA length is invalid");
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.get() < 0) return std::unexpected(os_error(errno));

  auto destination = std::make_unique<Destination>();
  destination->fd = file.get();
  destination->os_error = 0;
  ErrorManager errors;
  if (!encode(*destination, errors, rgba.data(), width, height, quality)) {
    if (destination->os_error != 0) return std::unexpected(os_error(destination->os_error));
    return std::unexpected(fmt::format("JPEG encoder: {}", errors.message));
  }
  if (::fdatasync(file.get()) != 0) return std::unexpected(os_error(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(os_error(errno));
  if (::close(file.release()) != 0) return std::unexpected(os_error(errno));
  return static_cast<uint64_t>(info.st_size);
}

}  // namespace snapshot
