// The key table, flag names and keystroke records of the keyboard functions.
#include "keys.hpp"

#include <cmath>

namespace handrel {

// Rows are searched in order, so a name listed twice resolves to its first row. A row whose code
// is kKeyUnavailable names a key that has no code.
const std::array<KeyTableRow, kKeyTableRows> kKeyTable = {{
    {"backspace", 0x08},
    {"delete", 0x2E},
    {"enter", 0x0D},
    {"tab", 0x09},
    {"escape", 0x1B},
    {"up", 0x26},
    {"down", 0x28},
    {"right", 0x27},
    {"left", 0x25},
    {"home", 0x24},
    {"end", 0x23},
    {"pageup", 0x21},
    {"pagedown", 0x22},
    {"f1", 0x70},
    {"f2", 0x71},
    {"f3", 0x72},
    {"f4", 0x73},
    {"f5", 0x74},
    {"f6", 0x75},
    {"f7", 0x76},
    {"f8", 0x77},
    {"f9", 0x78},
    {"f10", 0x79},
    {"f11", 0x7A},
    {"f12", 0x7B},
    {"f13", 0x7C},
    {"f14", 0x7D},
    {"f15", 0x7E},
    {"f16", 0x7F},
    {"f17", 0x80},
    {"f18", 0x81},
    {"f19", 0x82},
    {"f20", 0x83},
    {"f21", 0x84},
    {"f22", 0x85},
    {"f23", 0x86},
    {"f24", 0x87},
    {"capslock", 0x14},
    {"command", 0x5B},
    {"alt", 0x12},
    {"right_alt", 0xA5},
    {"control", 0x11},
    {"left_control", 0xA2},
    {"right_control", 0xA3},
    {"shift", 0x10},
    {"right_shift", 0xA1},
    {"space", 0x20},
    {"printscreen", 0x2C},
    {"insert", 0x2D},
    {"menu", 0x5D},
    {"audio_mute", 0xAD},
    {"audio_vol_down", 0xAE},
    {"audio_vol_up", 0xAF},
    {"audio_play", 0xB3},
    {"audio_stop", 0xB2},
    {"audio_pause", 0xB3},
    {"audio_prev", 0xB1},
    {"audio_next", 0xB0},
    {"audio_rewind", 9999},
    {"audio_forward", 9999},
    {"audio_repeat", 9999},
    {"audio_random", 9999},
    {"numpad_lock", 0x90},
    {"numpad_0", 0x60},
    {"numpad_0", 0x60},
    {"numpad_1", 0x61},
    {"numpad_2", 0x62},
    {"numpad_3", 0x63},
    {"numpad_4", 0x64},
    {"numpad_5", 0x65},
    {"numpad_6", 0x66},
    {"numpad_7", 0x67},
    {"numpad_8", 0x68},
    {"numpad_9", 0x69},
    {"numpad_+", 0x6B},
    {"numpad_-", 0x6D},
    {"numpad_*", 0x6A},
    {"numpad_/", 0x6F},
    {"numpad_.", 0x6E},
    {"lights_mon_up", 9999},
    {"lights_mon_down", 9999},
    {"lights_kbd_toggle", 9999},
    {"lights_kbd_up", 9999},
    {"lights_kbd_down", 9999},
}};

// A linear scan of the table. A kKeyUnavailable row gives the same empty result as an unknown
// name, so key_code reports kBadKey for both.
std::optional<int32_t> table_key_code(std::string_view name) {
  for (const auto& row : kKeyTable) {
    if (row.name != name) continue;
    if (row.code == kKeyUnavailable) return std::nullopt;
    return row.code;
  }
  return std::nullopt;
}

// Several names share one bit: "control", "left_control" and "right_control" all give kModControl.
// "none" gives 0, which leaves an OR-ed set unchanged.
std::optional<uint32_t> flag_modifiers(std::string_view name) {
  if (name == "command") return kModCommand;
  if (name == "alt") return kModAlt;
  if (name == "right_alt" || name == "altgr") return kModRightAlt;
  if (name == "control" || name == "left_control" || name == "right_control") return kModControl;
  if (name == "shift" || name == "right_shift") return kModShift;
  if (name == "none") return 0u;
  return std::nullopt;
}

// The virtual key for each modifier bit; any value outside the five gives 0.
int32_t modifier_virtual_key(Modifier modifier) {
  switch (modifier) {
    case kModCommand:
      return 0x5B;
    case kModAlt:
      return 0x12;
    case kModRightAlt:
      return 0xA5;
    case kModControl:
      return 0x11;
    case kModShift:
      return 0x10;
  }
  return 0;
}

// The range checks cover keys such as the arrows and navigation keys: "up" (0x26) falls in 0x21 to
// 0x28 and is extended, while "shift" (0x10) is not.
bool is_extended_key(int32_t key_code) {
  return key_code == 0x13 || (key_code >= 0x21 && key_code <= 0x28) ||
         (key_code >= 0x2C && key_code <= 0x2E) || (key_code >= 0x5B && key_code <= 0x5D) ||
         key_code == 0xA3 || (key_code >= 0xA5 && key_code <= 0xB4);
}

namespace {

platform::KeyboardEvent scan_event(uint32_t scan, bool extended, bool down) {
  platform::KeyboardEvent event;
  // A release sets bit 0x80 in the scan code as well as the kKeyUp flag; for example, scan 0x1E is
  // sent as 0x9E on release.
  event.scan = static_cast<uint16_t>(down ? scan : (scan | 0x80));
  event.flags = platform::kKeyScanCode;
  if (extended) event.flags |= platform::kKeyExtended;
  if (!down) event.flags |= platform::kKeyUp;
  return event;
}

}  // namespace

platform::KeyboardEvent key_event(int32_t key_code, uint32_t scan, bool down) {
  return scan_event(scan, is_extended_key(key_code), down);
}

platform::KeyboardEvent modifier_event(Modifier modifier, uint32_t scan, bool down) {
  // Extended status depends on the modifier itself, not on is_extended_key.
  const bool extended = modifier == kModCommand || modifier == kModRightAlt;
  return scan_event(scan, extended, down);
}

std::array<platform::KeyboardEvent, 2> unicode_events(uint16_t character) {
  // The UTF-16 unit is placed in the second field and the flags mark it as a character; no
  // scan-code flag is set.
  platform::KeyboardEvent down{0, character, platform::kKeyUnicode};
  platform::KeyboardEvent up{0, character, platform::kKeyUnicode | platform::kKeyUp};
  return {down, up};
}

std::vector<uint32_t> decode_text(std::string_view utf8) {
  std::vector<uint32_t> characters;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(utf8[i]); };
  // Checks the index against the length first, so a truncated sequence never reads past the end.
  const auto continuation = [&](size_t i) { return i < utf8.size() && (byte(i) & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < utf8.size()) {
    const uint8_t lead = byte(i);
    // Two-byte sequence: for example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (lead >= 0xC0 && lead < 0xE0 && continuation(i + 1)) {
      characters.push_back(((lead & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu));
      i += 2;
    } else if (lead >= 0xE0 && lead < 0xF0 && continuation(i + 1) && continuation(i + 2)) {
      characters.push_back(((lead & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) |
                           (byte(i + 2) & 0x3Fu));
      i += 3;
    } else if (lead >= 0xF0 && lead < 0xF8 && continuation(i + 1) && continuation(i + 2) &&
               continuation(i + 3)) {
      characters.push_back(((lead & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) |
                           ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu));
      i += 4;
    } else {
      // A byte that starts no complete sequence, such as a stray continuation byte or a cut-off
      // lead, becomes a character with that byte's own value.
      characters.push_back(lead);
      i += 1;
    }
  }
  return characters;
}

uint32_t typing_pause_ms(uint32_t characters_per_minute) {
  if (characters_per_minute == 0) return 0;
  // For example, 300 per minute is 5 per second, giving a pause of 200 ms; 7 per minute gives
  // 8571.43, truncated to 8571 ms.
  const double per_second = static_cast<double>(characters_per_minute) / 60.0;
  return static_cast<uint32_t>(std::trunc(1000.0 / per_second));
}

}  // namespace handrel
