// The platform interface over USER32, GDI32 and KERNEL32: SendInput, GetCursorPos,
// GetSystemMetrics, the layout queries, a GDI copy of the screen (straight into capture memory
// that is a file-mapping section), and Sleep. Nothing here depends on the processor (the
// shipping build is Windows on ARM64).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

#include "platform.hpp"
#include "spin_lock.hpp"

namespace handrel::platform {
namespace {

INPUT to_system(const InputEvent& event) {
  INPUT input{};
  if (const auto* key = std::get_if<KeyboardEvent>(&event)) {
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key->virtual_key;
    input.ki.wScan = key->scan;
    input.ki.dwFlags = key->flags;
  } else {
    const auto& mouse = std::get<MouseEvent>(event);
    input.type = INPUT_MOUSE;
    input.mi.dx = mouse.dx;
    input.mi.dy = mouse.dy;
    input.mi.mouseData = static_cast<DWORD>(mouse.data);
    input.mi.dwFlags = mouse.flags;
  }
  return input;
}

int system_metric(Metric which) {
  switch (which) {
    case Metric::kScreenWidth:
      return SM_CXSCREEN;
    case Metric::kScreenHeight:
      return SM_CYSCREEN;
    case Metric::kVirtualWidth:
      return SM_CXVIRTUALSCREEN;
    case Metric::kVirtualHeight:
      return SM_CYVIRTUALSCREEN;
    case Metric::kVirtualLeft:
      return SM_XVIRTUALSCREEN;
    case Metric::kVirtualTop:
      return SM_YVIRTUALSCREEN;
  }
  return SM_CXSCREEN;
}

}  // namespace

uint32_t send_input(std::span<const InputEvent> events) {
  if (events.empty()) return 0;
  std::vector<INPUT> inputs;
  inputs.reserve(events.size());
  for (const InputEvent& event : events) inputs.push_back(to_system(event));
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

std::optional<Point> cursor_position() {
  POINT point;
  if (!GetCursorPos(&point)) return std::nullopt;
  return Point{point.x, point.y};
}

int32_t metric(Metric which) {
  return GetSystemMetrics(system_metric(which));
}

uint32_t scan_code_for(uint32_t virtual_key) {
  return MapVirtualKeyA(virtual_key, MAPVK_VK_TO_VSC);
}

int16_t layout_key_for(char character) {
  return VkKeyScanA(character);
}

namespace {

// Capture memory that GDI writes into itself: views of file-mapping sections made by
// allocate_image, by their address.
struct ImageSection {
  HANDLE mapping;
  size_t size;
};

// Images smaller than this are not worth a section of their own.
constexpr size_t kMinSectionImage = size_t{64} << 10;

SpinLock g_sections_lock;  // the memory pool may allocate and free from several threads
std::map<const void*, ImageSection> g_sections;

HANDLE section_of(const void* address) {
  const SpinGuard guard(g_sections_lock);
  const auto found = g_sections.find(address);
  return found != g_sections.end() ? found->second.mapping : nullptr;
}

// Copies the w x h screen pixels at (x, y), all on the virtual screen, into `out` (rows of
// `stride` bytes) through a DIB section. With `section`, the file-mapping section whose view
// `out` is (rows of exactly 4 * w bytes), the DIB is made over that section and the copy
// writes the pixels into `out` itself.
std::expected<void, std::string> blit(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* out,
                                      size_t stride, HANDLE section) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  info.bmiHeader.biSizeImage = static_cast<DWORD>(w) * static_cast<DWORD>(h) * 4;

  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return std::unexpected("no screen device context");
  void* pixels = nullptr;
  HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &pixels, section, 0);
  HDC memory = CreateCompatibleDC(screen);
  std::expected<void, std::string> result;
  if (dib == nullptr || pixels == nullptr) {
    result = std::unexpected("CreateDIBSection failed");
  } else if (memory == nullptr) {
    result = std::unexpected("CreateCompatibleDC failed");
  } else if (SelectObject(memory, dib) == nullptr) {
    result = std::unexpected("SelectObject failed");
  } else if (!BitBlt(memory, 0, 0, w, h, screen, x, y, SRCCOPY)) {
    result = std::unexpected("BitBlt failed");
  } else {
    GdiFlush();
    // Over a section the pixels are in `out` already.
    const size_t row = static_cast<size_t>(w) * 4;
    const auto* from = static_cast<const uint8_t*>(pixels);
    if (section == nullptr && row == stride) {
      std::memcpy(out, from, row * static_cast<size_t>(h));
    } else if (section == nullptr) {
      for (int32_t line = 0; line < h; ++line)
        std::memcpy(out + line * stride, from + line * row, row);
    }
  }
  ReleaseDC(nullptr, screen);
  if (dib != nullptr) DeleteObject(dib);
  if (memory != nullptr) DeleteDC(memory);
  return result;
}

}  // namespace

std::expected<void, std::string> capture(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* out) {
  // Only the part on the virtual screen is copied; the rest stays zero. A copy whose source
  // crosses the screen's edge is not left to GDI: some implementations (wine's) then return
  // the whole rectangle black, the part on the screen included.
  const int64_t screen_left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int64_t screen_top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int64_t left = std::max<int64_t>(x, screen_left);
  const int64_t top = std::max<int64_t>(y, screen_top);
  const int64_t right =
      std::min<int64_t>(int64_t{x} + w, screen_left + GetSystemMetrics(SM_CXVIRTUALSCREEN));
  const int64_t bottom =
      std::min<int64_t>(int64_t{y} + h, screen_top + GetSystemMetrics(SM_CYVIRTUALSCREEN));
  const size_t stride = static_cast<size_t>(w) * 4;
  const bool whole = left == x && top == y && right == int64_t{x} + w && bottom == int64_t{y} + h;
  if (!whole) std::memset(out, 0, stride * static_cast<size_t>(h));
  if (right <= left || bottom <= top) return {};
  uint8_t* target = out + static_cast<size_t>(top - y) * stride + static_cast<size_t>(left - x) * 4;
  return blit(static_cast<int32_t>(left), static_cast<int32_t>(top),
              static_cast<int32_t>(right - left), static_cast<int32_t>(bottom - top), target,
              stride, whole ? section_of(out) : nullptr);
}

void sleep_ms(uint32_t milliseconds) {
  Sleep(milliseconds);
}

void* allocate_image(size_t size) {
  if (size >= kMinSectionImage) {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(uint64_t{size} >> 32),
                                        static_cast<DWORD>(size), nullptr);
    if (mapping != nullptr) {
      void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
      if (view != nullptr) {
        const SpinGuard guard(g_sections_lock);
        g_sections.emplace(view, ImageSection{mapping, size});
        return view;
      }
      CloseHandle(mapping);
    }
  }
  return std::malloc(size);
}

void free_image(void* block, size_t) {
  HANDLE mapping = nullptr;
  {
    const SpinGuard guard(g_sections_lock);
    const auto found = g_sections.find(block);
    if (found != g_sections.end()) {
      mapping = found->second.mapping;
      g_sections.erase(found);
    }
  }
  if (mapping == nullptr) {
    std::free(block);
    return;
  }
  UnmapViewOfFile(block);
  CloseHandle(mapping);
}

std::string display_name() {
  return {};
}

std::expected<void, std::string> set_display_name(const std::string&) {
  return std::unexpected("setXDisplayName is only supported on Linux");
}

void release() {}

}  // namespace handrel::platform
