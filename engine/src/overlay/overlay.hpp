// The operator overlay: telemetry text, free texts, clock, heading bar, attitude model and
// logo, configured and placed by the parent and rasterised here into a `Frame` for the renderer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/image.hpp"
#include "assets/text.hpp"
#include "json/value.hpp"
#include "overlay/frame.hpp"
#include "scene/scene.hpp"

namespace overlay {

using Json = nlohmann::json;
using Result = std::expected<Json, std::string>;

// A finite JSON number under `key` of `object`, else "overlay requires finite {key}".
std::expected<double, std::string> number(const Json& object, std::string_view key);
// `overlayColor` of the config: "#rgb" or "#rrggbb".
std::expected<assets::Rgb, std::string> color(const Json& config);
// A heading from a number, or from the first number written in a string ("HDG 123.5").
std::optional<double> heading(const Json& value);

// A compass label of the heading bar and its offset from the bar's centre in degrees.
struct HeadingMark {
  std::string_view label;
  double delta;
};
// The labels within 90 degrees of `heading`, in label order.
std::vector<HeadingMark> heading_marks(double heading);

// Source-over blending of unpremultiplied RGBA `source` into `target` at (x, y), clipped.
void composite(assets::Image& target, const assets::Image& source, int64_t x, int64_t y);

class Overlay {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `Overlay::new`: the text painter from the scene's fonts, the output size and the
  // declared model names.
  static std::expected<Overlay, std::string> create(const scene::Scene& scene);

  // Routes one "overlay." command; unknown names fail with "unknown native overlay command".
  Result execute(std::string_view command, const Json& args);
  // The same for arguments as the control channel parsed them: a key repeated anywhere in
  // them fails with the strict reader's "duplicate field" message.
  Result execute(std::string_view command, const json::Value& args);

  // The commands, each given its argument object.
  Result status(const Json& args);
  Result measure(const Json& args);
  Result config_set(const Json& args);
  Result data_set(const Json& args);
  Result state_get(const Json& args);
  Result logo_load(const Json& args);
  Result frame_set(const Json& args);

  // The current frame, rebuilt after a change or in a new wall-clock second; nullopt while no
  // layout has been applied.
  std::expected<std::optional<Frame>, std::string> snapshot();

  // The items' sizes at the current output size, for the parent's placement.
  Result measurement(const Json& config, const Json& data);

  static std::expected<Rect, std::string> rect(int32_t width, int32_t height, const Json& item);
  // The font size in pixels at output height `height`.
  static std::expected<float, std::string> size(int32_t height, const Json& config);
  static std::expected<std::string, std::string> model_name(const std::set<std::string>& models,
                                                            const Json& config);

  // A new output size ("output.configure"); the next snapshot rebuilds.
  void resize(int32_t width, int32_t height);
  // Revision of the last overlay frame that the renderer drew.
  void set_rendered_revision(uint64_t revision) { rendered_revision_ = revision; }
  uint64_t rendered_revision() const { return rendered_revision_; }

  // Wall clock for the clock item and the once-a-second rebuild (tests replace it).
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  std::vector<std::string> logo_keys() const;
  // Forgets the text painter's glyph images (for measuring cold rebuilds).
  void clear_glyph_cache() { painter_.clear_cache(); }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 private:
  explicit Overlay(assets::TextPainter painter);

  float scale() const { return static_cast<float>(height_) / 1080.0f; }
  std::expected<Frame, std::string> build(uint64_t revision,
                                          std::chrono::system_clock::time_point now);
  std::expected<std::shared_ptr<const assets::Image>, std::string> heading_bar(double heading,
                                                                               float font_size,
                                                                               assets::Rgb colour);

  assets::TextPainter painter_;
  std::optional<Frame> frame_;
  Json config_ = nullptr;
  Json data_ = Json::object();
  Json layout_ = nullptr;
  Json stage_config_ = Json::object();
  Json stage_data_ = Json::object();
  std::set<std::string> models_;
  uint64_t built_second_ = UINT64_MAX;
  uint64_t rendered_revision_ = 0;
  std::map<std::string, std::shared_ptr<const assets::Image>> logos_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  bool dirty_ = false;
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
};

}  // namespace overlay
