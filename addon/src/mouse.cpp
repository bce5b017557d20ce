// Buttons, the absolute position formula, the jitter generator and the smooth walk.
#include "mouse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace handrel {

std::optional<Button> parse_button(std::string_view name) {
  if (name == "left") return Button::kLeft;
  if (name == "middle") return Button::kMiddle;
  if (name == "right") return Button::kRight;
  return std::nullopt;
}

uint32_t button_flags(Button button, bool down) {
  switch (button) {
    case Button::kLeft:
      return down ? platform::kMouseLeftDown : platform::kMouseLeftUp;
    case Button::kRight:
      return down ? platform::kMouseRightDown : platform::kMouseRightUp;
    case Button::kMiddle:
      return down ? platform::kMouseMiddleDown : platform::kMouseMiddleUp;
  }
  return 0;
}

namespace {

int32_t normalised(int32_t coordinate, int32_t origin, int32_t extent) {
  // 64-bit so that desktops wider than 32767 pixels do not overflow; C++ division truncates
  // toward zero as the formula wants.
  const int64_t delta = static_cast<int64_t>(coordinate) - origin;
  // For example a coordinate 960 on a desktop of width 1920 from origin 0 gives 960 * 65536 / 1920
  // + 1 = 32769, while a delta of -10 gives -341 - 1 = -342.
  const int64_t position = delta * 65536 / extent + (delta < 0 ? -1 : 1);
  return static_cast<int32_t>(std::clamp<int64_t>(position, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::optional<platform::MouseEvent> absolute_move(int32_t x, int32_t y,
                                                  const VirtualScreen& screen) {
  // This guard keeps the division by `extent` away from zero, and turns the -1 "not read yet" size
  // into nothing.
  if (screen.width <= 0 || screen.height <= 0) return std::nullopt;
  platform::MouseEvent event;
  event.dx = normalised(x, screen.left, screen.width);
  event.dy = normalised(y, screen.top, screen.height);
  event.flags = platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute;
  return event;
}

uint32_t Jitter::step() {
  // `seed_` is updated from the old `beef_` before `beef_` itself changes, so the first call
  // returns 0xDEADBEEF.
  seed_ = (seed_ << 7) ^ ((seed_ >> 25) + beef_);
  beef_ = (beef_ << 7) ^ ((beef_ >> 25) + 0xDEADBEEFu);
  return seed_;
}

double Jitter::uniform(double lo, double hi) {
  const double r = step();
  // `r` spans 0..4294967295, and the extra 1.0 in the divisor keeps the result below `hi`; when
  // `hi` is below `lo`, results fall from `lo` toward `hi`.
  return lo + r / (4294967295.0 / (hi - lo) + 1.0);
}

namespace {

constexpr double kSqrt2Minus1 = 0.41421356237309515;

double crude_hypot(double a, double b) {
  const double x = std::fabs(a);
  const double y = std::fabs(b);
  // This is an estimate, not the true length: (3, 4) gives 0.414 * 4 + 3 = 4.66.
  return kSqrt2Minus1 * std::max(x, y) + std::min(x, y);
}

// A signed coordinate widened with its sign and taken as unsigned: negative ones lie beyond
// every screen edge.
uint64_t widen(int32_t value) {
  // -1 becomes 2^64 - 1.
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

uint64_t to_position(double value) {
  // Zero, negative and NaN values give 0, and values of 2^64 or more saturate.
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace

bool smooth_walk(Pointer& pointer, Jitter& jitter, int32_t tx, int32_t ty, int32_t speed) {
  const platform::Point start = pointer.position();
  const platform::Point screen = pointer.screen_size();
  uint64_t x = widen(start.x);
  uint64_t y = widen(start.y);
  const double target_x = static_cast<double>(widen(tx));
  const double target_y = static_cast<double>(widen(ty));
  // A negative speed would make each pause up to 2^32 ms long; it pauses not at all instead.
  const double max_pause = speed < 0 ? 0.0 : static_cast<double>(widen(speed));
  double vx = 0.0;
  double vy = 0.0;
  while (true) {
    const double distance =
        crude_hypot(static_cast<double>(x) - target_x, static_cast<double>(y) - target_y);
    // The walk ends once the estimated distance is at most one pixel.
    if (distance <= 1.0) return true;
    // Each step pulls the velocity toward the target with a random strength.
    const double gravity = jitter.uniform(5.0, 500.0);
    vx += (target_x - static_cast<double>(x)) * gravity / distance;
    vy += (target_y - static_cast<double>(y)) * gravity / distance;
    const double length = crude_hypot(vx, vy);
    // Dividing by the estimated length leaves each component at most about 2.41, so a step moves
    // at most two pixels per axis after rounding.
    vx /= length;
    vy /= length;
    x = to_position(static_cast<double>(x) + std::floor(vx + 0.5));
    y = to_position(static_cast<double>(y) + std::floor(vy + 0.5));
    // The walk stops once a coordinate reaches the screen size; a negative target widens so far
    // that it ends here too.
    if (x >= widen(screen.x) || y >= widen(screen.y)) return false;
    pointer.move(static_cast<int32_t>(x), static_cast<int32_t>(y));
    const double pause = jitter.uniform(0.7, max_pause);
    // The pause is truncated to whole milliseconds, and non-positive draws sleep for 0.
    pointer.sleep(pause > 0.0 ? static_cast<uint32_t>(pause) : 0);
  }
}

}  // namespace handrel
