// The system calls the addon makes, behind one small interface shaped after Win32's input
// injection, cursor, metrics, layout and GDI calls. platform_win32.cpp and platform_x11.cpp
// implement it; everything above it is shared.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace handrel::platform {

// Keyboard event flags (the values of Win32's KEYEVENTF_*).
inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyUnicode = 0x0004;
inline constexpr uint32_t kKeyScanCode = 0x0008;

// Mouse event flags (the values of Win32's MOUSEEVENTF_*).
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseHorizontalWheel = 0x1000;
inline constexpr uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;

// One keystroke: a virtual-key code or a scan code (with kKeyScanCode), or a UTF-16 unit in
// `scan` (with kKeyUnicode).
struct KeyboardEvent {
  uint16_t virtual_key = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;
  bool operator==(const KeyboardEvent&) const = default;
};

// One mouse event. Absolute positions are normalised to 0..65535 over the virtual desktop;
// `data` is the signed wheel amount of wheel events.
struct MouseEvent {
  int32_t dx = 0;
  int32_t dy = 0;
  int32_t data = 0;
  uint32_t flags = 0;
  bool operator==(const MouseEvent&) const = default;
};

using InputEvent = std::variant<KeyboardEvent, MouseEvent>;

// Injects the events in order; returns how many the system inserted.
uint32_t send_input(std::span<const InputEvent> events);

struct Point {
  int32_t x = 0;
  int32_t y = 0;
};

// The pointer position in screen pixels, or nothing when the system cannot tell.
std::optional<Point> cursor_position();

enum class Metric {
  kScreenWidth,
  kScreenHeight,
  kVirtualWidth,
  kVirtualHeight,
  kVirtualLeft,
  kVirtualTop
};

// A screen metric in pixels (0 when the system cannot tell).
int32_t metric(Metric which);

// The set-1 scan code of a virtual-key code on the current layout (0 when there is none).
uint32_t scan_code_for(uint32_t virtual_key);

// The layout query for a character: virtual-key code in the low byte, shift state in the high
// byte, -1 when no key types it.
int16_t layout_key_for(char character);

// Copies the w x h screen pixels at (x, y) into `out` (4 * w * h bytes): rows top first, each
// pixel's bytes blue, green, red and a fourth byte. Pixels off the screen read as zero.
std::expected<void, std::string> capture(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* out);

void sleep_ms(uint32_t milliseconds);

// Memory for captured images of `size` bytes (nullptr when there is none), and its release.
// A capture whose `out` is such a block may have the system write the pixels into it
// directly, without a copy (X: a shared-memory segment that the server fills).
void* allocate_image(size_t size);
void free_image(void* block, size_t size);

// Whether the backend draws on an X display that can be named and changed.
#ifdef _WIN32
inline constexpr bool kHasXDisplay = false;
#else
inline constexpr bool kHasXDisplay = true;
#endif

// The X display in use, and a switch to another one from then on (X backend only).
std::string display_name();
std::expected<void, std::string> set_display_name(const std::string& name);

}  // namespace handrel::platform

namespace handrel::platform {
// Gives back what the backend holds (connections, borrowed key codes) when the runtime unloads.
void release();
}  // namespace handrel::platform
