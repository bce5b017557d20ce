// The operator overlay's commands, measurement, layout checks and frame building.
#include "overlay/overlay.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "assets/file.hpp"
#include "assets/image.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "unicode/utf8.hpp"

namespace overlay {

namespace {

// Caps on the `fields` list that measurement reads and on the layout items that frame_set accepts.
constexpr size_t kMaxFields = 128;
constexpr size_t kMaxLayoutItems = 132;
// Measured in bytes of each item's text, not in characters.
constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kMaxLogoKeyBytes = 128;
// Applied to both sides of a logo, read from the PNG header before decoding.
constexpr uint32_t kMaxLogoSide = 8192;
// Index k marks bearing 45·k degrees, so N is 0, E is 90 and 315deg is index 7; heading_marks
// relies on this order.
constexpr std::array<std::string_view, 8> kHeadingLabels = {"N", "45deg",  "E", "135deg",
                                                            "S", "225deg", "W", "315deg"};

// Returning std::unexpected<std::string> lets one helper serve every std::expected<T, std::string>
// result in this file.
std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// A missing key, or a value that is not an object, reads as null.
const Json& member(const Json& object, std::string_view key) {
  // Static so that the returned reference stays valid after the call.
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

bool is_true(const Json& value) {
  return value.is_boolean() && value.get<bool>();
}

int32_t ceil_i32(double value) {
  return assets::round_i32(std::ceil(value));
}

// Times before the epoch clamp to 0; snapshot compares these whole seconds to decide when the
// clock text needs a rebuild.
uint64_t unix_second(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// "dd/mm/YYYY\nHH:MM:SS" in the local time zone (TZ, else the system's zone).
std::string local_clock_text(std::chrono::system_clock::time_point now) {
  // localtime_r is not required to read TZ itself, which is why create calls tzset once before any
  // clock text is formatted.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%d/%m/%Y\n%H:%M:%S", &local);
  return std::string(text, n);
}

// The text of one field value: strings as they are, numbers and booleans as JSON.
std::expected<std::optional<std::string>, std::string> field_text(const Json& value) {
  // Null and the empty string both mean "no value", and measurement then drops the field rather
  // than showing "key: ". Numbers and booleans are written as JSON, e.g. 12.5 gives "12.5" and
  // true gives "true"; arrays and objects fail.
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
    return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean() || value.is_number()) return json::write(value);
  return fail("overlay text field must be primitive");
}

}  // namespace

std::expected<double, std::string> number(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  // A missing key, a non-number or a non-finite value fails with the key named in the message.
  if (!value.is_number() || !std::isfinite(value.get<double>()))
    return fail(fmt::format("overlay requires finite {}", key));
  return value.get<double>();
}

std::expected<assets::Rgb, std::string> color(const Json& config) {
  const Json& value = member(config, "overlayColor");
  if (!value.is_string()) return fail("overlay requires overlayColor");
  std::string text = value.get<std::string>();
  if (!text.starts_with('#')) return fail("native overlay requires a hexadecimal RGB color");
  // The short form is expanded before validation, e.g. "#1f8" becomes "#11ff88" and yields 17,
  // 255, 136.
  if (text.size() == 4) text = {'#', text[1], text[1], text[2], text[2], text[3], text[3]};
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (text.size() != 7 || !ascii) return fail("invalid native overlay color");
  assets::Rgb rgb{};
  for (int i = 0; i < 3; ++i) {
    const char* pair = text.data() + 1 + 2 * i;
    auto [end, error] = std::from_chars(pair, pair + 2, rgb[i], 16);
    // The end check rejects a pair that parses only partly, such as "1g".
    if (error != std::errc() || end != pair + 2) return fail("invalid digit found in string");
  }
  return rgb;
}

// Numbers are used as they are. Strings take their first run of digits, '-' and '.', so "HDG
// 123.5" gives 123.5; fixed notation only, and a run such as "1-2" fails because parsing stops
// early. Any failure gives nullopt, and build then simply omits the heading bar.
std::optional<double> heading(const Json& value) {
  if (value.is_number()) {
    double number = value.get<double>();
    return std::isfinite(number) ? std::optional(number) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  auto numeric = [](char c) { return c == '-' || c == '.' || (c >= '0' && c <= '9'); };
  auto start = std::find_if(text.begin(), text.end(), numeric);
  auto end = std::find_if_not(start, text.end(), numeric);
  if (start == end) return std::nullopt;
  double number = 0;
  const char* first = &*start;
  const char* last = first + (end - start);
  auto [stop, error] = std::from_chars(first, last, number, std::chars_format::fixed);
  if (error != std::errc() || stop != last || !std::isfinite(number)) return std::nullopt;
  return number;
}

std::vector<HeadingMark> heading_marks(double heading) {
  std::vector<HeadingMark> marks;
  for (size_t k = 0; k < kHeadingLabels.size(); ++k) {
    // turn is (45·k − heading + 180) mod 360, folded into [0, 360), so delta is the label's signed
    // offset in [−180, 180). Only labels within ±90° of the heading are kept. For a heading of 30
    // this gives N −30, 45deg 15, E 60 and 315deg −75.
    double turn = std::fmod(45.0 * k - heading + 180.0, 360.0);
    if (turn < 0) turn += 360.0;
    double delta = turn - 180.0;
    if (std::abs(delta) <= 90.0) marks.push_back({kHeadingLabels[k], delta});
  }
  return marks;
}

void composite(assets::Image& target, const assets::Image& source, int64_t x, int64_t y) {
  int64_t x0 = std::max<int64_t>(0, -x), y0 = std::max<int64_t>(0, -y);
  int64_t x1 = std::min<int64_t>(source.width, int64_t{target.width} - x);
  int64_t y1 = std::min<int64_t>(source.height, int64_t{target.height} - y);
  for (int64_t sy = y0; sy < y1; ++sy) {
    for (int64_t sx = x0; sx < x1; ++sx) {
      const uint8_t* s = source.at(static_cast<uint32_t>(sx), static_cast<uint32_t>(sy));
      if (s[3] == 0) continue;
      uint8_t* d = target.at(static_cast<uint32_t>(x + sx), static_cast<uint32_t>(y + sy));
      float sa = s[3] / 255.0f, da = d[3] / 255.0f;
      float out = sa + da * (1 - sa);
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<uint8_t>(std::lround((s[c] * sa + d[c] * da * (1 - sa)) / out));
      d[3] = static_cast<uint8_t>(std::lround(out * 255));
    }
  }
}

Overlay::Overlay(assets::TextPainter painter) : painter_(std::move(painter)) {}

// Only model asset names are kept, and model_name checks them.
std::expected<Overlay, std::string> Overlay::create(const scene::Scene& scene) {
  auto painter = assets::TextPainter::with_fallback(scene.font_path, scene.fallback_font_paths);
  if (!painter) return fail(painter.error());
  tzset();
  Overlay overlay(std::move(*painter));
  overlay.width_ = scene.width;
  overlay.height_ = scene.height;
  for (const auto& [name, asset] : scene.model_assets) overlay.models_.insert(name);
  return overlay;
}

void Overlay::resize(int32_t width, int32_t height) {
  width_ = width;
  height_ = height;
  // Marking the overlay dirty makes the next snapshot rebuild at the new size, even within the
  // same second.
  dirty_ = true;
}

std::vector<std::string> Overlay::logo_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, image] : logos_) keys.push_back(key);
  return keys;
}

namespace {

using Handler = Result (Overlay::*)(const Json&);

std::optional<Handler> handler(std::string_view command) {
  // Maps each command name to the member function that handles it; unknown names give nullopt and
  // execute rejects them.
  static const std::map<std::string_view, Handler> kCommands = {
      {"overlay.status", &Overlay::status},         {"overlay.measure", &Overlay::measure},
      {"overlay.config.set", &Overlay::config_set}, {"overlay.data.set", &Overlay::data_set},
      {"overlay.state.get", &Overlay::state_get},   {"overlay.logo.load", &Overlay::logo_load},
      {"overlay.frame.set", &Overlay::frame_set},
  };
  auto it = kCommands.find(command);
  if (it == kCommands.end()) return std::nullopt;
  return it->second;
}

// The first member whose key its object already had, depth first in document order.
const json::Member* repeated_key(const json::Value& value) {
  if (value.kind == json::Kind::Object) {
    std::set<std::string_view> seen;
    for (const json::Member& member : value.members) {
      if (!seen.insert(member.key).second) return &member;
      if (const json::Member* inner = repeated_key(member.value)) return inner;
    }
  } else if (value.kind == json::Kind::Array) {
    for (const json::Value& item : value.items)
      if (const json::Member* inner = repeated_key(item)) return inner;
  }
  return nullptr;
}

}  // namespace

Result Overlay::execute(std::string_view command, const Json& args) {
  auto run = handler(command);
  if (!run) return fail("unknown native overlay command");
  return (this->**run)(args);
}

Result Overlay::execute(std::string_view command, const json::Value& args) {
  auto run = handler(command);
  if (!run) return fail("unknown native overlay command");
  // Duplicate keys are rejected before conversion, with json::duplicate_field's text; the Json
  // overload above has no such check.
  if (const json::Member* repeated = repeated_key(args))
    return fail(json::duplicate_field(*repeated).to_string());
  return (this->**run)(json::to_nlohmann(args));
}

Result Overlay::status(const Json&) {
  return Json{{"renderedRevision", rendered_revision_}};
}

Result Overlay::measure(const Json& args) {
  return measurement(member(args, "config"), member(args, "data"));
}

// Keys are merged into the staged config, overwriting same-named keys; the live config_ only
// changes through frame_set.
Result Overlay::config_set(const Json& args) {
  if (!args.is_object()) return fail("overlay config must be an object");
  for (const auto& [key, value] : args.items()) stage_config_[key] = value;
  return state_get(args);
}

Result Overlay::data_set(const Json& args) {
  const Json& data = member(args, "data");
  if (!data.is_object()) return fail("overlay data must be an object");
  // The staged data is replaced whole, not merged.
  stage_data_ = data;
  return state_get(args);
}

Result Overlay::state_get(const Json&) {
  return Json{{"overlay", {{"config", config_}, {"data", data_}, {"layout", layout_}}},
              {"stage", {{"config", stage_config_}, {"data", stage_data_}}}};
}

Result Overlay::logo_load(const Json& args) {
  const Json& key = member(args, "key");
  if (!key.is_string() || key.get_ref<const std::string&>().empty() ||
      key.get_ref<const std::string&>().size() > kMaxLogoKeyBytes)
    return fail("logo requires a bounded asset key");
  const Json& path_value = member(args, "path");
  if (!path_value.is_string()) return fail("logo requires an absolute PNG path");
  std::filesystem::path path = path_value.get<std::string>();
  if (!path.is_absolute()) return fail("logo path must be absolute");
  auto bytes = assets::read_file(path);
  if (!bytes) return fail(bytes.error());
  assets::ImageFormat format = assets::sniff_format(*bytes);
  // The content's signature decides the format, and the file extension is used only when the
  // content is not recognised; anything but PNG fails.
  if (format == assets::ImageFormat::Unknown) format = assets::format_from_extension(path);
  if (format != assets::ImageFormat::Png) return fail("logo requires a prepared PNG asset");
  // The size comes from the header, so that an oversized picture is never decoded.
  auto size = assets::image_size(*bytes);
  if (!size) return fail(size.error());
  if (size->width < 1 || size->width > kMaxLogoSide || size->height < 1 ||
      size->height > kMaxLogoSide)
    return fail("native logo dimensions exceed bounds");
  auto image = assets::decode_png(*bytes);
  if (!image) return fail(image.error());
  // Only the logo in use and the newest one stay loaded.
  const Json& in_use = member(config_, "logoPath");
  std::erase_if(logos_, [&](const auto& entry) {
    return !(in_use.is_string() && in_use.get_ref<const std::string&>() == entry.first);
  });
  const std::string& name = key.get_ref<const std::string&>();
  uint32_t width = image->width, height = image->height;
  logos_[name] = std::make_shared<const assets::Image>(std::move(*image));
  return Json{{"loaded", true}, {"key", name}, {"width", width}, {"height", height}};
}

std::expected<Rect, std::string> Overlay::rect(int32_t width, int32_t height, const Json& item) {
  auto x = number(item, "x");
  if (!x) return fail(x.error());
  auto y = number(item, "y");
  if (!y) return fail(y.error());
  auto w = number(item, "w");
  if (!w) return fail(w.error());
  auto h = number(item, "h");
  if (!h) return fail(h.error());
  // Coordinates are fractions of the output, with 0.01 of slack past the far edges. On a 1920-wide
  // output, x 0.5 and w 0.25 give x 960 and w 480; positions round, sizes round up with a minimum
  // of 1.
  if (*y + *h > 1.01 || *x + *w > 1.01 || *x < 0 || *y < 0 || *w <= 0 || *h <= 0)
    return fail("overlay rectangle is outside the output");
  return Rect{assets::round_i32(*x * width), assets::round_i32(*y * height),
              std::max(1, ceil_i32(*w * width)), std::max(1, ceil_i32(*h * height))};
}

std::expected<float, std::string> Overlay::size(int32_t height, const Json& config) {
  auto size = number(config, "overlayFontSize");
  if (!size) return fail(size.error());
  if (*size < 12 || *size > 50) return fail("overlay font size outside supported contract");
  // The font size is given per 1080 output rows, e.g. 24 on a 720-row output gives 16.
  return static_cast<float>(height * *size / 1080.0);
}

std::expected<std::string, std::string> Overlay::model_name(const std::set<std::string>& models,
                                                            const Json& config) {
  const Json& name = member(config, "rovModel");
  if (!name.is_string()) return fail("overlay requires rovModel");
  if (!models.contains(name.get<std::string>()))
    return fail(
        fmt::format("native overlay model asset is not supplied: {}", name.get<std::string>()));
  return name.get<std::string>();
}

// Reports every item the layout must place as fractions of the output, plus regions to avoid,
// without changing config_ or data_. Font size and colour are validated even when the overlay is
// disabled, in which case the lists are empty.
Result Overlay::measurement(const Json& config, const Json& data) {
  auto font = size(height_, config);
  if (!font) return fail(font.error());
  if (auto colour = color(config); !colour) return fail(colour.error());
  const float F = *font, s = scale();
  const double W = width_, H = height_;
  painter_.set_scale(s);
  painter_.set_clock_mode(false);
  Json items = Json::array(), obstacles = Json::array();
  const double line_height = F + 4.0 * s;

  if (is_true(member(config, "overlayEnabled"))) {
    std::vector<std::pair<std::string, std::string>> texts;  // key, text
    const Json& fields = member(config, "fields");
    if (!fields.is_array()) return fail("overlay requires fields");
    if (fields.size() > kMaxFields) return fail("too many overlay fields");
    for (const Json& entry : fields) {
      if (!entry.is_string()) return fail("invalid overlay field key");
      const std::string& key = entry.get_ref<const std::string&>();
      auto text = field_text(member(data, key));
      if (!text) return fail(text.error());
      if (!*text) continue;
      texts.emplace_back(key,
                         key == "activeCheckpoint" ? **text : fmt::format("{}: {}", key, **text));
    }
    for (std::string_view key : {"overlayOneText", "overlayTwoText"}) {
      const Json& value = member(config, key);
      if (!value.is_string()) continue;
      std::string_view text = unicode::trim(value.get_ref<const std::string&>());
      if (!text.empty()) texts.emplace_back(key, text);
    }
    // Text wraps at 45% of the output width less 6s of padding, never below 1.
    const float wrap = std::max(1.0f, static_cast<float>(W * 0.45 - 6.0 * s));
    for (const auto& [key, text] : texts) {
      if (text.size() > kMaxTextBytes) return fail("overlay text exceeds bound");
      assets::Measurement m = painter_.measure(text, F, wrap);
      // Each box adds 6s of horizontal padding and 4s of vertical padding to the measured text.
      items.push_back({{"key", key},
                       {"text", text},
                       {"lines", m.lines},
                       {"w", (m.width + 6.0 * s) / W},
                       {"h", (m.lines.size() * line_height + 4.0 * s) / H},
                       {"lineHeight", line_height / H}});
    }

    const float unbounded = std::numeric_limits<float>::max();
    // The clock box is sized from the widest digit, so any date or time fits: the larger of eight
    // digits plus two slashes and six digits plus two colons.
    float digit = 0;
    for (char c = '0'; c <= '9'; ++c)
      digit = std::max(digit, painter_.measure(std::string(1, c), F, unbounded).width);
    float slashes = painter_.measure("//", F, unbounded).width;
    float colons = painter_.measure("::", F, unbounded).width;
    items.push_back({{"key", "$clock"},
                     {"text", "Date/time"},
                     {"lines", {"00/00/0000", "00:00:00"}},
                     {"w", (std::max(8.0 * digit + slashes, 6.0 * digit + colons) + 6.0 * s) / W},
                     {"h", (2 * line_height + 4.0 * s) / H},
                     {"lineHeight", line_height / H}});

    if (is_true(member(config, "overlayHeadingBar")))
      obstacles.push_back({{"x", 0.24}, {"y", 0}, {"w", 0.52}, {"h", (F + 6.0 * s) / H}});

    if (is_true(member(config, "overlayModel"))) {
      if (auto name = model_name(models_, config); !name) return fail(name.error());
      auto refresh = number(config, "modelRefresh");
      if (!refresh) return fail(refresh.error());
      if (*refresh < 1 || *refresh > 10) return fail("invalid model refresh rate");
      auto model_scale = number(config, "overlayModelScale");
      if (!model_scale) return fail(model_scale.error());
      if (*model_scale < 1 || *model_scale > 40) return fail("invalid overlay model scale");
      // The model box is square in pixels, modelScale percent of the shorter side; scale 10 at
      // 1920×1080 gives 108.
      double side = std::max(1, assets::round_i32(*model_scale * std::min(W, H) / 100));
      items.push_back({{"key", "$attitude"},
                       {"text", "Attitude indicator"},
                       {"lines", Json::array()},
                       {"w", side / W},
                       {"h", side / H},
                       {"lineHeight", 0}});
    }

    const Json& logo_path = member(config, "logoPath");
    if (logo_path.is_string() && !logo_path.get_ref<const std::string&>().empty()) {
      auto logo_scale = number(config, "logoScale");
      if (!logo_scale) return fail(logo_scale.error());
      if (*logo_scale < 1 || *logo_scale > 40) return fail("invalid logo scale");
      auto logo = logos_.find(logo_path.get<std::string>());
      if (logo == logos_.end()) return fail("native overlay logo asset is not loaded");
      double r = static_cast<double>(logo->second->width) / logo->second->height;
      // a is the logo's share of the output area, from 1/512 at scale 1 to 0.125 at scale 40.
      // Width is sqrt(W·H·a·r) and height is width/r, so their product is a·W·H. At 1920×1080,
      // scale 1 and r = 2, this gives 90×45.
      double a = (*logo_scale - 1) / 39 * 0.123046875 + 0.001953125;
      double width = std::max(1, assets::round_i32(std::sqrt(W * H * a * r)));
      items.push_back({{"key", "$logo"},
                       {"text", "Company logo"},
                       {"lines", Json::array()},
                       {"w", width / W},
                       {"h", width / r / H},
                       {"lineHeight", 0}});
    }
  }
  return Json{{"width", width_}, {"height", height_}, {"items", items}, {"obstacles", obstacles}};
}

Result Overlay::frame_set(const Json& args) {
  const Json& config = member(args, "config");
  const Json& data = member(args, "data");
  const Json& layout = member(args, "layout");
  // Everything is validated before any state changes: the measurement and each item's rectangle.
  if (auto measured = measurement(config, data); !measured) return fail(measured.error());
  const Json& items = member(layout, "items");
  if (!items.is_array()) return fail("overlay requires backend layout items");
  if (items.size() > kMaxLayoutItems) return fail("overlay layout exceeds item bound");
  for (const Json& item : items)
    if (auto placed = rect(width_, height_, item); !placed) return fail(placed.error());

  // Snapshot state is saved so that a failed build restores the previous frame exactly, with
  // nothing half-applied.
  Json kept_config = config_, kept_data = data_, kept_layout = layout_;
  std::optional<Frame> kept_frame = frame_;
  bool kept_dirty = dirty_;
  uint64_t kept_second = built_second_;
  // Only a real change marks the overlay dirty, so resending the same frame within one second
  // returns the cached frame with its revision unchanged.
  if (!(config == config_ && data == data_ && layout == layout_)) {
    config_ = config;
    data_ = data;
    layout_ = layout;
    dirty_ = true;
  }
  auto built = snapshot();
  if (!built) {
    config_ = std::move(kept_config);
    data_ = std::move(kept_data);
    layout_ = std::move(kept_layout);
    frame_ = std::move(kept_frame);
    dirty_ = kept_dirty;
    built_second_ = kept_second;
    return fail(built.error());
  }
  // The revision is null when the layout is null, because snapshot builds no frame then.
  return Json{{"applied", true}, {"revision", frame_ ? Json(frame_->revision) : Json(nullptr)}};
}

std::expected<std::optional<Frame>, std::string> Overlay::snapshot() {
  // The frame is rebuilt when something is dirty or the Unix second has moved on, which keeps the
  // clock text current. Revisions count up from the previous frame's, starting at 1, and a failed
  // build leaves frame_, dirty_ and built_second_ as they were.
  if (layout_.is_null()) return std::nullopt;
  auto now = clock_();
  uint64_t second = unix_second(now);
  if (!dirty_ && second == built_second_) return frame_;
  auto frame = build(frame_ ? frame_->revision + 1 : 1, now);
  if (!frame) return fail(frame.error());
  frame_ = std::move(*frame);
  dirty_ = false;
  built_second_ = second;
  return frame_;
}

// Font size and colour are checked even when the overlay is disabled; a disabled overlay yields a
// frame with only its revision. Each layout item is drawn into its own rectangle. Logo and
// attitude items record where they go and paint nothing, and the clock item's text comes from
// `now`.
std::expected<Frame, std::string> Overlay::build(uint64_t revision,
                                                 std::chrono::system_clock::time_point now) {
  Frame frame;
  frame.revision = revision;
  auto font = size(height_, config_);
  if (!font) return fail(font.error());
  auto colour = color(config_);
  if (!colour) return fail(colour.error());
  if (!is_true(member(config_, "overlayEnabled"))) return frame;
  const float s = scale();

  const Json& items = member(layout_, "items");
  if (!items.is_array()) return fail("missing overlay rows");
  for (const Json& item : items) {
    auto placed = rect(width_, height_, item);
    if (!placed) return fail(placed.error());
    const Json& key_value = member(item, "key");
    if (!key_value.is_string()) return fail("missing overlay item key");
    const std::string& key = key_value.get_ref<const std::string&>();
    std::string text;
    bool clock = false;
    if (key == "$logo") {
      const Json& logo_path = member(config_, "logoPath");
      if (!logo_path.is_string()) return fail("logo layout requires an asset key");
      // Logos are looked up by the config's logoPath, which must match the key given to logo_load.
      auto logo = logos_.find(logo_path.get<std::string>());
      if (logo == logos_.end()) return fail("logo layout asset is not loaded");
      frame.logo = logo->second;
      frame.logo_key = logo->first;
      frame.logo_rect = *placed;
      continue;
    } else if (key == "$attitude") {
      auto name = model_name(models_, config_);
      if (!name) return fail(name.error());
      auto refresh = number(config_, "modelRefresh");
      if (!refresh) return fail(refresh.error());
      if (*refresh < 1 || *refresh > 10) return fail("invalid model refresh rate");
      frame.model_name = std::move(*name);
      // The interval is 1000 / refresh rounded, e.g. refresh 3 gives 333 ms.
      frame.model_interval_ms = std::chrono::milliseconds(std::llround(1000.0 / *refresh));
      frame.model_rect = *placed;
      continue;
    } else if (key == "$clock") {
      text = local_clock_text(now);
      clock = true;
    } else {
      const Json& lines = member(item, "lines");
      if (!lines.is_array()) return fail("missing overlay text lines");
      // The item's lines are joined with newlines; they come from the caller's layout, not from a
      // new measurement.
      for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].is_string()) return fail("invalid overlay text line");
        if (i > 0) text += '\n';
        text += lines[i].get_ref<const std::string&>();
      }
    }
    // Scale and clock mode are set for every item because measurement and heading_bar change the
    // same painter.
    painter_.set_scale(s);
    painter_.set_clock_mode(clock);
    auto image = painter_.paint(text, static_cast<uint32_t>(placed->width),
                                static_cast<uint32_t>(placed->height), *font, *colour);
    frame.items.push_back({std::make_shared<const assets::Image>(std::move(image)), *placed});
  }
  // Clock mode is switched back off so that later measuring and painting do not inherit it.
  painter_.set_clock_mode(false);

  if (is_true(member(config_, "overlayHeadingBar"))) {
    if (auto theta = heading(member(data_, "Heading"))) {
      auto bar = heading_bar(*theta, *font, *colour);
      if (!bar) return fail(bar.error());
      frame.items.push_back(
          {*bar, Rect{assets::round_i32(0.24 * width_), 0, static_cast<int32_t>((*bar)->width),
                      static_cast<int32_t>((*bar)->height)}});
    }
  }

  const Json& attitude = member(data_, "attitude");
  if (is_true(member(attitude, "hasQuaternion"))) {
    const Json& q = member(attitude, "quaternion");
    std::array<double, 4> v{};
    constexpr std::array<std::string_view, 4> kAxes = {"x", "y", "z", "w"};
    for (size_t i = 0; i < 4; ++i) {
      auto component = number(q, kAxes[i]);
      if (!component) return fail(component.error());
      v[i] = *component;
    }
    // The squared norm must lie within 0.05 of 1, and the components are stored as given, not
    // normalised. (0, 0, 0, 0.98) gives 0.9604 and passes; (0, 0, 0, 0.97) gives 0.9409 and fails.
    double norm = v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3];
    if (std::abs(norm - 1) > 0.05) return fail("overlay attitude quaternion is not normalized");
    frame.attitude = std::array<float, 4>{static_cast<float>(v[0]), static_cast<float>(v[1]),
                                          static_cast<float>(v[2]), static_cast<float>(v[3])};
  }
  return frame;
}

// Draws a bar 0.52·W wide. Each label is centred at 0.26·W + delta·W/360, so ±90° lands at 0.01·W
// and 0.51·W.
std::expected<std::shared_ptr<const assets::Image>, std::string> Overlay::heading_bar(
    double theta, float font_size, assets::Rgb colour) {
  const double W = width_;
  const float s = scale();
  const int32_t bar_width = ceil_i32(0.52 * W), bar_height = ceil_i32(6.0 * s + font_size);
  if (bar_width <= 0 || bar_height <= 0) return fail("overlay heading bar has no size");
  auto bar = assets::Image::transparent(static_cast<uint32_t>(bar_width),
                                        static_cast<uint32_t>(bar_height));
  painter_.set_scale(s);
  painter_.set_clock_mode(false);
  for (const HeadingMark& mark : heading_marks(theta)) {
    float label_width = painter_.measure(mark.label, font_size, 1000).width;
    // The painter wraps at the image width less 6s; an image of ceil(width) + 6 would wrap
    // the last glyph away (below the bar) once s > 1. One more column than width + 6s keeps
    // the wrap clear of rounding; extra columns are transparent and change nothing drawn.
    const int32_t label_image_width =
        std::max(ceil_i32(label_width) + 6, ceil_i32(label_width + 6.0 * s) + 1);
    // Each label is painted into its own transparent image and blended onto the bar, so
    // overlapping labels stack instead of overwriting one another.
    auto label = painter_.paint(mark.label, static_cast<uint32_t>(label_image_width),
                                static_cast<uint32_t>(bar_height), font_size, colour);
    composite(bar, label, assets::round_i32(0.26 * W + mark.delta * W / 360 - label_width / 2), 0);
  }
  // Paints opaque red columns over the whole bar height, skipping any outside the bar; they are
  // drawn after the labels, so they sit on top.
  auto red_columns = [&](double at, int count) {
    int64_t first = assets::round_i32(at * W);
    for (int64_t x = first; x < first + count; ++x) {
      if (x < 0 || x >= bar_width) continue;
      for (uint32_t y = 0; y < bar.height; ++y) {
        uint8_t* p = bar.at(static_cast<uint32_t>(x), y);
        p[0] = 0xff, p[1] = 0, p[2] = 0, p[3] = 0xff;
      }
    }
  };
  // Two-column ticks at ±45° and ±90° (0.26 ± 0.125 and 0.26 ± 0.25 of the width).
  for (double at : {0.01, 0.135, 0.385, 0.51}) red_columns(at, 2);
  // The centre mark is eight columns wide and begins at 0.26·W, where a heading offset of 0 falls.
  red_columns(0.26, 8);
  return std::make_shared<const assets::Image>(std::move(bar));
}

}  // namespace overlay
