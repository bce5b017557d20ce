// zeltrane's entry: judge the arguments, do the one thing they ask, report any error.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>

#include "main/arguments.hpp"
#include "main/runtime_info.hpp"
#include "main/self_test.hpp"
#include "main/usage.hpp"
#include "main/version.hpp"
#include "runtime/driver.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// Shared-library constructors run before main and keep a few allocations for the life of the
// process (GLib's first quark table, abandoned by design when the table grows). Their stacks
// end in libraries built without frame pointers, so a suppression could only name the whole
// of GLib, which would hide every leak made through it, our own included. Instead the leak
// checker ignores what this thread allocates before main: the executable's .preinit_array
// runs before any shared library's constructor, and main turns the checker back on.
extern "C" void zeltrane_ignore_startup_allocations(int, char**, char**) {
  __lsan_disable();
}
__attribute__((section(".preinit_array"), used)) static void (*const ignore_startup_allocations)(
    int, char**, char**) = zeltrane_ignore_startup_allocations;
#endif

namespace {

std::expected<void, std::string> write_all(std::FILE* stream, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
    const int error = errno;
    return std::unexpected(fmt::format("could not write {}: {}",
                                       stream == stdout ? "standard output" : "standard error",
                                       std::strerror(error)));
  }
  return {};
}

std::expected<void, std::string> perform(const cli::Command& command) {
  switch (command.action) {
    case cli::Action::Usage:
      return write_all(stderr, cli::kUsageText);
    case cli::Action::Version:
      return write_all(stderr, fmt::format("zeltrane {}\n", cli::kEngineVersion));
    case cli::Action::RuntimeInfo:
      return write_all(stdout, cli::runtime_info_json() + "\n");
    case cli::Action::Check:
      return cli::check();
    case cli::Action::SmokeTest:
      return cli::smoke_test();
    case cli::Action::SrtpSmokeTest:
      return cli::srtp_smoke_test();
    case cli::Action::RunScene:
      return runtime::run(command.scene_path, command.mode);
  }
  return std::unexpected(std::string("unhandled command"));
}

}  // namespace

// glibc gives threads that allocate at the same time arenas of their own, up to eight a core,
// and memory freed into an arena stays with it. The engine's streaming threads come and go
// with every viewer and camera: over 30 minutes of viewers joining and leaving, resident memory
// grew by a fifth while no element, thread or descriptor stayed behind; with two arenas it stays
// flat (+0.35 % from minute 5 to 12), at the same CPU time per frame.
constexpr int kMallocArenas = 2;

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  mallopt(M_ARENA_MAX, kMallocArenas);
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const auto command = cli::judge_arguments(arguments);
  const auto outcome = command ? perform(*command)
                               : std::expected<void, std::string>(std::unexpect, command.error());
  if (!outcome) {
    fmt::print(stderr, "zeltrane: {}\n", outcome.error());
    return 1;
  }
  return 0;
}
