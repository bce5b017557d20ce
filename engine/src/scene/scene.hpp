// The launch document: every key of the scene a probe or engine run is started with.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace scene {

// Decode, GL and encode path of one platform, in declaration order; the first is the default.
enum class MediaPath {
  NvidiaGl,
  VaGl,
  IntelVaGl,
  AppleGl,
  JetsonGl,
  AmdAmfGl,
  IntelQsvGl,
  SoftwareGl,
};
inline constexpr std::array<std::string_view, 8> kMediaPathNames = {
    "nvidia_gl", "va_gl",      "intel_va_gl",  "apple_gl",
    "jetson_gl", "amd_amf_gl", "intel_qsv_gl", "software_gl"};
inline std::string_view name(MediaPath path) {
  return kMediaPathNames[static_cast<size_t>(path)];
}

// x, y, width, height in output pixels, origin at the top-left corner.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// An IPv4 address in network order of its four octets.
struct Ipv4 {
  std::array<uint8_t, 4> octets{};
  // Four decimal octets 0-255 separated by dots; no leading zeros, signs or spaces.
  static std::optional<Ipv4> parse(std::string_view dotted);
  std::string to_string() const;
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

struct AssignedInputs {};
struct VessorInputs {
  Ipv4 host;
  uint16_t port = 0;
  std::string main_stream_id;
  std::string pip_stream_id;
  std::vector<Ipv4> local_host_addresses;
};
struct FileInputs {
  std::filesystem::path main_path;
  std::filesystem::path pip_path;
};
using Inputs = std::variant<AssignedInputs, VessorInputs, FileInputs>;

struct ModelAsset {
  std::filesystem::path path;
  float scale = 0;
};

// One remote tier's encoding.
struct VideoProfile {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t bitrate_kbps = 0;
  friend bool operator==(const VideoProfile&, const VideoProfile&) = default;
};

inline constexpr std::string_view kDefaultModelName = "QM5";
inline constexpr std::array<std::string_view, 4> kKnownModelNames = {"QM5", "TarkVen", "TarkVEN2",
                                                                     "Navball"};
inline std::string_view default_model_name() {
  return kDefaultModelName;
}
bool is_known_model_name(std::string_view name);

struct Scene {
  MediaPath media_path = MediaPath::NvidiaGl;
  std::optional<std::string> software_reason;
  bool software_decode = false;
  std::optional<std::string> adapter_luid;
  std::optional<std::string> adapter_id;
  Inputs inputs;
  uint64_t runtime_generation = 0;
  std::optional<std::filesystem::path> snapshot_directory;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate_kbps = 0;
  uint64_t duration_seconds = 0;
  std::filesystem::path model_path;
  std::string model_name{kDefaultModelName};
  std::map<std::string, ModelAsset> model_assets;  // ascending key order
  float model_scale = 0;
  std::array<float, 4> quaternion{};  // x, y, z, w
  std::filesystem::path font_path;
  std::vector<std::filesystem::path> fallback_font_paths;
  float font_size = 0;
  std::string text;
  std::filesystem::path logo_path;
  Rect pip_rect;
  bool pip_visible = true;
  bool main_visible = true;
  Rect model_rect;
  Rect logo_rect;
  Rect text_rect;
  std::filesystem::path sample_path;
  std::optional<VideoProfile> remote_output;
  std::optional<VideoProfile> remote_mid_output;
  std::optional<VideoProfile> remote_low_output;
  std::optional<std::string> h264_level;

  bool assigned() const { return std::holds_alternative<AssignedInputs>(inputs); }
};

}  // namespace scene
