// Pointer arithmetic of the mouse functions: buttons, the absolute position formula, the
// jitter generator and the smooth walk; system calls go through the Pointer seam.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform.hpp"

namespace handrel {

enum class Button { kLeft, kMiddle, kRight };

std::optional<Button> parse_button(std::string_view name);

// The down and up event flags of a button.
uint32_t button_flags(Button button, bool down);

// Cached virtual-desktop metrics; -1 width or height means not read yet.
struct VirtualScreen {
  int32_t width = -1;
  int32_t height = -1;
  int32_t left = 0;
  int32_t top = 0;
};

// The normalised absolute position of a screen point on the virtual desktop, or nothing
// when the desktop's size is not positive. Positions beyond the 32-bit range are clamped.
std::optional<platform::MouseEvent> absolute_move(int32_t x, int32_t y,
                                                  const VirtualScreen& screen);

// The process-wide pseudo-random sequence of the smooth walk: never reseeded, so every
// process draws the same numbers.
class Jitter {
 public:
  uint32_t step();
  double uniform(double lo, double hi);

 private:
  uint32_t seed_ = 0;
  uint32_t beef_ = 0xDEADBEEF;
};

// What the smooth walk needs of the system.
class Pointer {
 public:
  virtual ~Pointer() = default;
  virtual platform::Point position() = 0;
  virtual platform::Point screen_size() = 0;
  virtual void move(int32_t x, int32_t y) = 0;
  virtual void sleep(uint32_t milliseconds) = 0;
};

// Walks the pointer towards (tx, ty) along a jittered path; false when it left the screen.
bool smooth_walk(Pointer& pointer, Jitter& jitter, int32_t tx, int32_t ty, int32_t speed);

}  // namespace handrel
