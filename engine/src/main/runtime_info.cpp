// Runtime identity: fixed capability flags, versions and the build's target word.
#include "main/runtime_info.hpp"

#include <gst/gst.h>

#include <nlohmann/json.hpp>

#include "gst/ref.hpp"
#include "main/version.hpp"

namespace cli {

namespace {

// Operating-system and architecture words as Node's process.platform and process.arch
// spell them, so the host can compare them with its own.
#if defined(__ANDROID__)
constexpr std::string_view kOs = "android";
#elif defined(__linux__)
constexpr std::string_view kOs = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kOs = "win32";
#elif defined(__FreeBSD__)
constexpr std::string_view kOs = "freebsd";
#elif defined(__OpenBSD__)
constexpr std::string_view kOs = "openbsd";
#elif defined(__sun)
constexpr std::string_view kOs = "sunos";
#elif defined(_AIX)
constexpr std::string_view kOs = "aix";
#else
#error "no target word for this operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kArch = "ia32";
#elif defined(__arm__) || defined(_M_ARM)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#elif defined(__loongarch64)
constexpr std::string_view kArch = "loong64";
#elif defined(__powerpc64__)
constexpr std::string_view kArch = "ppc64";
#elif defined(__s390x__)
constexpr std::string_view kArch = "s390x";
#else
#error "no target word for this architecture"
#endif

}  // namespace

std::string_view target_word() {
  static const std::string word = std::string(kOs) + "-" + std::string(kArch);
  return word;
}

std::string runtime_info_json() {
  const gst::CString gstreamer_version(gst_version_string());
  // nlohmann's default object is a std::map, which orders keys by their bytes.
  const nlohmann::json identity = {
      {"assignedComposition", true},
      {"engineVersion", kEngineVersion},
      {"gstreamerVersion", gst::to_string(gstreamer_version.get())},
      {"localOutputProbe", true},
      {"manualOverlayProbe", true},
      {"nativeInputs", true},
      {"productionControl", false},
      {"protocolVersion", 1},
      {"publicationProbe", true},
      {"softwareComposition", false},
      {"target", target_word()},
  };
  return identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cli
