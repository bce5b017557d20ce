// Tables that stand in for the Windows layout queries on X: the US layout's virtual-key to
// set-1 scan code translation and character to virtual-key query, and the X (evdev) key code
// of each set-1 scan code.
#pragma once

#include <cstdint>

namespace handrel::layout {

// The set-1 scan code of a virtual-key code on the US layout (0 for none).
uint32_t us_scan_code(uint32_t virtual_key);

// The US layout's key for a character: virtual-key code in the low byte, 1 in the high byte
// when Shift is needed, -1 when no key types it.
int16_t us_key_for(char character);

// The X key code of a set-1 scan code (with or without the E0 prefix) on servers that number
// keys the evdev way (Linux key code + 8), or 0 when it names no key.
uint32_t evdev_keycode(uint32_t scan, bool extended);

}  // namespace handrel::layout
