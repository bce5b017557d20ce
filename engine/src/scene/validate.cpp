// The launch document's rules, in the order they run; the first failure is the answer.
#include "scene/validate.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "unicode/utf8.hpp"

namespace scene {

namespace {

using Check = std::expected<void, std::string>;

// Wraps a message as the failed result of a Check.
std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// Shared texts, so every tier-shape failure reports the same wording.
constexpr std::string_view kTierShape =
    "remote tiers require descending even dimensions, descending bitrate and common H.264 level 4";
constexpr std::string_view kNoHighTier = "lower remote tiers require the explicit high profile";

bool is_even(int32_t value) {
  return value % 2 == 0;
}

bool blank(std::string_view text) {
  return unicode::trim(text).empty();
}

// Succeeds only when the variable is set and equals `expected` exactly; an unset variable fails.
bool environment_is(const char* name, std::string_view expected) {
  const char* value = std::getenv(name);
  return value != nullptr && expected == value;
}

// Which media paths this build can run, and what each path asks of the document.
Check media_path_gate(const Scene& scene) {
  // Every enumerator has a case; the return after the switch is reached only by a value outside
  // the enum.
  switch (scene.media_path) {
    case MediaPath::VaGl:
    case MediaPath::IntelVaGl:
      if (scene.width < 128 || scene.height < 128) {
        return fail("VA probe requires dimensions of at least 128 pixels");
      }
      return {};
    case MediaPath::AppleGl:
      if (!environment_is("GST_GL_WINDOW", "surfaceless") ||
          !environment_is("GST_GL_PLATFORM", "cgl")) {
        return fail("apple_gl requires explicit windowless CGL launcher wiring");
      }
      return {};
    // Decided when the code is compiled: only a build for Linux on ARM64 accepts jetson_gl.
    case MediaPath::JetsonGl:
#if defined(__linux__) && defined(__aarch64__)
      return {};
#else
      return fail("jetson_gl requires a native Linux ARM64 Jetson runtime");
#endif
    case MediaPath::AmdAmfGl:
    case MediaPath::IntelQsvGl:
#if defined(_WIN32)
      return {};
#else
      return fail("AMF/QSV WGL profiles require a native Windows runtime");
#endif
    case MediaPath::SoftwareGl:
      // The reason must be present, at most 256 bytes, and not blank after trimming.
      if (!scene.software_reason || scene.software_reason->size() > 256 ||
          blank(*scene.software_reason)) {
        return fail("software mode requires an explicit bounded reason");
      }
      return {};
    case MediaPath::NvidiaGl:
      return {};
  }
  return {};
}

// A lower tier must be at least 160×64 with even sides, no larger than the tier above in either
// side, and must have a bitrate of at least 2 that is strictly lower than the tier above. Against
// 1280×720 at 3000 kbps, 640×360 at 1500 passes, but 640×360 at 3000 fails.
bool lower_tier_fits(const VideoProfile& lower, const VideoProfile& above) {
  return lower.width >= 160 && lower.height >= 64 && is_even(lower.width) &&
         is_even(lower.height) && lower.width <= above.width && lower.height <= above.height &&
         lower.bitrate_kbps >= 2 && lower.bitrate_kbps < above.bitrate_kbps;
}

Check tier_structure(const Scene& scene) {
  const auto& high = scene.remote_output;
  const auto& mid = scene.remote_mid_output;
  const auto& low = scene.remote_low_output;
  if (mid && !low) return fail("mid remote tier requires the explicit low profile");
  // A level that is missing or not exactly one character passes only when there is no lower tier.
  // With a lower tier, the error depends on whether the high tier is present.
  if (!scene.h264_level || unicode::count(*scene.h264_level) != 1) {
    if (!mid && !low) return {};
    if (!high) return fail(std::string(kNoHighTier));
    return fail(std::string(kTierShape));
  }
  // Compares each present lower tier with the nearest tier above it; a missing tier above means
  // the high profile is absent.
  const auto check = [&](const std::optional<VideoProfile>& lower,
                         const std::optional<VideoProfile>& above) -> Check {
    if (!lower) return {};
    if (!above) return fail(std::string(kNoHighTier));
    if (*scene.h264_level != "4" || !lower_tier_fits(*lower, *above)) {
      return fail(std::string(kTierShape));
    }
    return {};
  };
  if (auto done = check(mid, high); !done) return done;
  // Low is checked against mid when mid is present, otherwise against high; for example, high plus
  // low compares low directly with high.
  return check(low, mid ? mid : high);
}

// When a level is given it must be "4" with at most 30 fps; outside the assigned runtime the
// output may also be at most 1920×1080. The high tier must be at least 160×64 with even sides and
// a bitrate of at least 2, and outside the assigned runtime it may not exceed the output size.
Check level_and_high_tier(const Scene& scene) {
  const bool assigned = scene.assigned();
  if (scene.h264_level) {
    if (*scene.h264_level != "4" || (!assigned && (scene.width > 1920 || scene.height > 1080)) ||
        scene.fps > 30) {
      return fail("the resize qualification profile requires H.264 level 4, at most 1080p30");
    }
  }
  if (const auto& high = scene.remote_output) {
    const bool upscaled = !assigned && (high->width > scene.width || high->height > scene.height);
    if (high->width < 160 || high->height < 64 || upscaled || !is_even(high->width) ||
        !is_even(high->height) || high->bitrate_kbps < 2) {
      return fail("remote output requires explicit non-upscaled even dimensions and bitrate");
    }
  }
  return {};
}

// Output must be 160–4096 wide and 64–4096 high, and both sides must be even.
Check output_bounds(const Scene& scene) {
  if (scene.width < 160 || scene.width > 4096 || scene.height < 64 || scene.height > 4096 ||
      !is_even(scene.width) || !is_even(scene.height)) {
    return fail("probe dimensions must be even and within the experimental encoder's bounds");
  }
  return {};
}

// A duration of 0 is allowed only for assigned inputs; otherwise it must be from 1 to the mode's
// limit. With a limit of 0, no run that is not assigned passes. The message names the limit, for
// example "1–600 seconds".
Check rate_and_duration(const Scene& scene, uint64_t limit) {
  const uint64_t duration = scene.duration_seconds;
  const bool duration_ok =
      (duration == 0 && scene.assigned()) || (duration >= 1 && duration <= limit);
  if (scene.fps < 1 || scene.fps > 60 || scene.bitrate_kbps < 2 || !duration_ok) {
    return fail(
        fmt::format("invalid probe rate/bitrate; duration must be 1\u2013{} seconds", limit));
  }
  return {};
}

// The error_code overload makes an unreadable path count as false instead of throwing.
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Assigned runs need a non-zero runtime_generation and a snapshot directory. Vessor runs need a
// non-zero port and two different, non-empty stream ids. File runs need both paths to name regular
// files.
Check inputs(const Scene& scene) {
  if (scene.assigned()) {
    if (scene.runtime_generation == 0) {
      return fail("assigned runtime requires explicit runtime_generation");
    }
    if (!scene.snapshot_directory) {
      return fail("assigned runtime requires an explicit snapshot_directory provider");
    }
    return {};
  }
  if (const auto* vessor = std::get_if<VessorInputs>(&scene.inputs)) {
    if (vessor->port == 0 || vessor->main_stream_id.empty() || vessor->pip_stream_id.empty() ||
        vessor->main_stream_id == vessor->pip_stream_id) {
      return fail("a port and two distinct explicit Vessor stream identities are required");
    }
    return {};
  }
  // std::get cannot throw here: the other two alternatives have already returned.
  const auto& files = std::get<FileInputs>(scene.inputs);
  for (const auto* path : {&files.main_path, &files.pip_path}) {
    if (!names_regular_file(*path)) {
      return fail(fmt::format("required offline H.264 MP4 fixture is absent: {}", path->string()));
    }
  }
  return {};
}

// The sums are done in int64_t so that x + width cannot overflow int32_t. In a 1280×720 output,
// {1200, 0, 80, 40} fits but {1201, 0, 80, 40} does not.
bool fits(const Rect& rect, int32_t width, int32_t height) {
  return rect.x >= 0 && rect.y >= 0 && rect.width > 0 && rect.height > 0 &&
         int64_t{rect.x} + rect.width <= width && int64_t{rect.y} + rect.height <= height;
}

Check rectangles(const Scene& scene) {
  for (const Rect* rect :
       {&scene.pip_rect, &scene.model_rect, &scene.logo_rect, &scene.text_rect}) {
    if (!fits(*rect, scene.width, scene.height)) {
      return fail(
          "probe rectangles must already fit the supplied output; layout policy belongs "
          "to the caller");
    }
  }
  return {};
}

// The quaternion's length must be finite and within 0.01 of 1: (0, 0, 0, 1) passes and (0, 0, 0,
// 0.98) fails. NaN fails each isfinite test. Text is limited to 1024 bytes, not characters.
Check fixture_parameters(const Scene& scene) {
  const auto& q = scene.quaternion;
  const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  const bool attitude_ok = std::isfinite(length) && std::fabs(length - 1.0f) <= 0.01f;
  const bool scale_ok = std::isfinite(scene.model_scale) && scene.model_scale > 0;
  const bool font_ok =
      std::isfinite(scene.font_size) && scene.font_size >= 1 && scene.font_size <= 200;
  if (!attitude_ok || !scale_ok || !font_ok || scene.text.size() > 1024) {
    return fail("invalid fixture model/font/attitude/text");
  }
  return {};
}

// replace_extension turns "out/a.png" into "out/a.reference.png"; neither that path nor the sample
// path itself may exist yet.
Check sample_path(const Scene& scene) {
  std::filesystem::path reference = scene.sample_path;
  reference.replace_extension("reference.png");
  if (path_exists(scene.sample_path) || path_exists(reference)) {
    return fail("sample path already exists; choose a new disposable output");
  }
  return {};
}

// Entries are checked in ascending key order, so the first failing name in that order is the one
// reported.
Check model_assets(const Scene& scene) {
  for (const auto& [name, asset] : scene.model_assets) {
    if (!is_known_model_name(name) || !names_regular_file(asset.path) ||
        !std::isfinite(asset.scale) || asset.scale <= 0) {
      return fail(fmt::format("invalid supplied model asset: {}", name));
    }
  }
  return {};
}

Check fixture_assets(const Scene& scene) {
  for (const auto* path : {&scene.font_path, &scene.model_path, &scene.logo_path}) {
    if (!names_regular_file(*path)) {
      return fail(fmt::format("required fixture asset is absent: {}", path->string()));
    }
  }
  return {};
}

}  // namespace

// Counts 16×16 macroblocks, rounding up. 1920×1080 gives 120 × 68 = 8160, which at 60 fps is
// 489600 per second and within the limit. 4096×2304 gives exactly 36864 macroblocks, but at 30 fps
// that is 1105920 per second, over 983040, so it fails.
std::expected<void, std::string> local_h264_dimensions(int32_t width, int32_t height,
                                                       uint32_t fps) {
  if (width <= 0 || height <= 0) return fail("native local output dimensions must be positive");
  const uint64_t macroblocks = ((uint64_t(width) + 15) / 16) * ((uint64_t(height) + 15) / 16);
  if (macroblocks > 36864 || macroblocks * fps > 983040) {
    return fail("requested output exceeds native local H.264 Level 5.1 capability");
  }
  return {};
}

// The checks run in a fixed order and the first failure is returned. The macroblock limit applies
// only to assigned inputs, and the filesystem checks on fixture assets come last.
std::expected<void, std::string> validate(const Scene& scene, uint64_t duration_limit_seconds) {
  if (auto done = media_path_gate(scene); !done) return done;
  if (auto done = tier_structure(scene); !done) return done;
  if (scene.assigned()) {
    if (auto done = local_h264_dimensions(scene.width, scene.height, scene.fps); !done) return done;
  }
  if (auto done = level_and_high_tier(scene); !done) return done;
  if (auto done = output_bounds(scene); !done) return done;
  if (auto done = rate_and_duration(scene, duration_limit_seconds); !done) return done;
  if (auto done = inputs(scene); !done) return done;
  if (auto done = rectangles(scene); !done) return done;
  if (auto done = fixture_parameters(scene); !done) return done;
  if (auto done = sample_path(scene); !done) return done;
  if (scene.model_name.empty() || !is_known_model_name(scene.model_name)) {
    return fail("unknown initial model name");
  }
  if (auto done = model_assets(scene); !done) return done;
  return fixture_assets(scene);
}

}  // namespace scene
