// One process-wide eventfd: there is one main loop per process, and a post that reaches
// a loop with nothing to do costs it one extra iteration, nothing more.
#include "wake/wake.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace wake {

namespace {

// -1 if the kernel refused an eventfd: waits then end at their deadlines, as polling did.
int descriptor() noexcept {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

void clear(int fd) noexcept {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace

void post() noexcept {
  const int fd = descriptor();
  if (fd < 0) return;
  const uint64_t one = 1;
  // EAGAIN means the counter is saturated: a wake-up is pending already.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Woken wait(Clock::time_point deadline, std::optional<int> extra) noexcept {
  const int fd = descriptor();
  pollfd fds[2] = {{fd, POLLIN, 0}, {extra.value_or(-1), POLLIN, 0}};
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec timeout{static_cast<time_t>(nanoseconds / 1'000'000'000),
                         static_cast<long>(nanoseconds % 1'000'000'000)};
  const int ready = ::ppoll(fds, extra ? 2 : 1, &timeout, nullptr);
  if (fd >= 0 && (fds[0].revents & POLLIN) != 0) clear(fd);
  if (ready <= 0) return Woken::Deadline;
  return (fds[0].revents & POLLIN) != 0 ? Woken::Posted : Woken::Descriptor;
}

}  // namespace wake
