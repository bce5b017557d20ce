// Key names, key flags and the keystroke records built from them; no system calls here, the
// scan code and layout queries are passed in by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform.hpp"

namespace handrel {

struct KeyTableRow {
  std::string_view name;
  int32_t code;
};

// Marks a key name that is known but has no key on this platform.
inline constexpr int32_t kKeyUnavailable = 9999;

inline constexpr size_t kKeyTableRows = 84;
extern const std::array<KeyTableRow, kKeyTableRows> kKeyTable;

// The table's code for a key name (first matching row), or nothing when no row matches or the
// row is marked unavailable.
std::optional<int32_t> table_key_code(std::string_view name);

// Modifiers as bits, in the order they are pressed and released.
enum Modifier : uint32_t {
  kModCommand = 1u << 0,
  kModAlt = 1u << 1,
  kModRightAlt = 1u << 2,
  kModControl = 1u << 3,
  kModShift = 1u << 4,
};
inline constexpr std::array<Modifier, 5> kModifierOrder = {kModCommand, kModAlt, kModRightAlt,
                                                           kModControl, kModShift};

// The modifier bits a flag name stands for ("none" is 0), or nothing for an unknown name.
std::optional<uint32_t> flag_modifiers(std::string_view name);

// The virtual-key code that each modifier is sent as.
int32_t modifier_virtual_key(Modifier modifier);

bool is_extended_key(int32_t key_code);

// The keystroke for a key code's press or release, given the scan code of its low byte.
platform::KeyboardEvent key_event(int32_t key_code, uint32_t scan, bool down);

// The keystroke of a modifier's press or release, given its scan code.
platform::KeyboardEvent modifier_event(Modifier modifier, uint32_t scan, bool down);

// A Unicode keystroke pair (press, release) for one 16-bit character.
std::array<platform::KeyboardEvent, 2> unicode_events(uint16_t character);

// Decodes UTF-8 text into the characters that are typed: one-, two- and three-byte sequences
// give their 16-bit value; four-byte sequences give the full code point. Malformed bytes
// are taken as they stand, one character each.
std::vector<uint32_t> decode_text(std::string_view utf8);

// The pause after each typed character for a rate in characters per minute (0: no pause).
uint32_t typing_pause_ms(uint32_t characters_per_minute);

}  // namespace handrel
