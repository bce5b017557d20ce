// Key table lookups, flag names, keystroke records, text decoding and the X stand-in tables.
#include <gtest/gtest.h>

#include "keys.hpp"
#include "layout_table.hpp"

namespace handrel {
namespace {

// The table is expected to hold 84 rows, and the name numpad_0 appears in two of them, so a lookup
// by name has two candidate rows for it; the next test only shows that numpad_0 resolves to 0x60.
TEST(KeyTable, HasEveryRowInOrderIncludingTheRepeatedNumpadZero) {
  ASSERT_EQ(kKeyTable.size(), 84u);
  EXPECT_EQ(kKeyTable.front().name, "backspace");
  EXPECT_EQ(kKeyTable.back().name, "lights_kbd_down");
  int zeros = 0;
  for (const auto& row : kKeyTable) zeros += row.name == "numpad_0";
  EXPECT_EQ(zeros, 2);
}

// Lookups are exact and case-sensitive: "Enter" misses where "enter" hits. The empty name, f25
// (one past f24) and names near real rows, such as lights_kbd_up next to the last row
// lights_kbd_down, all give an empty optional rather than a code.
TEST(KeyTable, LooksUpNamesExactly) {
  const struct {
    const char* name;
    std::optional<int32_t> code;
  } cases[] = {
      {"enter", 0x0D},    {"f1", 0x70},         {"f24", 0x87},         {"numpad_0", 0x60},
      {"numpad_9", 0x69}, {"numpad_/", 0x6F},   {"right_alt", 0xA5},   {"audio_pause", 0xB3},
      {"Enter", {}},      {"audio_rewind", {}}, {"lights_kbd_up", {}}, {"", {}},
      {"f25", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(table_key_code(c.name), c.code) << c.name;
}

// Several names fold into one modifier: altgr and right_alt both give kModRightAlt, and left and
// right control both give kModControl. "none" is a known flag with no modifier bits (0), which
// differs from an unknown name such as "Shift" or "meta" (nullopt).
TEST(Flags, MapNamesToModifiers) {
  EXPECT_EQ(flag_modifiers("command"), kModCommand);
  EXPECT_EQ(flag_modifiers("alt"), kModAlt);
  EXPECT_EQ(flag_modifiers("altgr"), kModRightAlt);
  EXPECT_EQ(flag_modifiers("right_alt"), kModRightAlt);
  EXPECT_EQ(flag_modifiers("right_control"), kModControl);
  EXPECT_EQ(flag_modifiers("left_control"), kModControl);
  EXPECT_EQ(flag_modifiers("right_shift"), kModShift);
  EXPECT_EQ(flag_modifiers("none"), 0u);
  EXPECT_EQ(flag_modifiers("Shift"), std::nullopt);
  EXPECT_EQ(flag_modifiers("meta"), std::nullopt);
}

// Each accepted run is probed on both sides. For example 0x13 is in and 0x12 is out, 0x21 and 0x28
// are in while 0x20 and 0x29 are out. 0xA4 is rejected although 0xA3 and 0xA5 are accepted, and -1
// must not match.
TEST(Keystrokes, ExtendedKeyRangesUseTheWholeKeyCode) {
  for (int32_t code : {0x13, 0x21, 0x28, 0x2C, 0x2E, 0x5B, 0x5D, 0xA3, 0xA5, 0xB4}) {
    EXPECT_TRUE(is_extended_key(code)) << code;
  }
  // 0x125 is 'up' with a shift state: the high byte keeps it out of the range.
  for (int32_t code : {0x12, 0x20, 0x29, 0x2B, 0x2F, 0x5A, 0x5E, 0xA4, 0xB5, 0x125, -1}) {
    EXPECT_FALSE(is_extended_key(code)) << code;
  }
}

// A release is the press with 0x80 added to the scan code (0x48 becomes 0xC8) plus kKeyUp. The
// extended flag follows is_extended_key on the key code, so 0x26 carries it and 0x41 does not.
TEST(Keystrokes, ReleasesSetTheBreakBitAndKeyUpFlag) {
  const auto press = key_event(0x26, 0x48, true);
  EXPECT_EQ(press,
            (platform::KeyboardEvent{0, 0x48, platform::kKeyScanCode | platform::kKeyExtended}));
  const auto release = key_event(0x26, 0x48, false);
  EXPECT_EQ(release,
            (platform::KeyboardEvent{
                0, 0xC8, platform::kKeyScanCode | platform::kKeyExtended | platform::kKeyUp}));
  EXPECT_EQ(key_event(0x41, 0x1E, true).flags, platform::kKeyScanCode);
}

// Alt and right Alt share scan 0x38 and differ only in the extended flag. Shift's release sets the
// same break bit on its scan, so 0x2A becomes 0xAA.
TEST(Keystrokes, OnlyTheWindowsKeyAndRightAltModifiersAreExtended) {
  EXPECT_EQ(modifier_event(kModCommand, 0x5B, true).flags,
            platform::kKeyScanCode | platform::kKeyExtended);
  EXPECT_EQ(modifier_event(kModRightAlt, 0x38, false).flags,
            platform::kKeyScanCode | platform::kKeyExtended | platform::kKeyUp);
  EXPECT_EQ(modifier_event(kModAlt, 0x38, true).flags, platform::kKeyScanCode);
  EXPECT_EQ(modifier_event(kModShift, 0x2A, false).scan, 0xAA);
  EXPECT_EQ(modifier_virtual_key(kModRightAlt), 0xA5);
}

// A character with no key is sent as two unicode events: the code point goes in the scan field,
// and the second event adds kKeyUp.
TEST(Keystrokes, UnicodePairPressesThenReleases) {
  const auto pair = unicode_events(0x20AC);
  EXPECT_EQ(pair[0], (platform::KeyboardEvent{0, 0x20AC, platform::kKeyUnicode}));
  EXPECT_EQ(pair[1],
            (platform::KeyboardEvent{0, 0x20AC, platform::kKeyUnicode | platform::kKeyUp}));
}

// UTF-8 decoding into code points, for example the two bytes C3 BC give 0xFC.
TEST(Text, DecodesOneToFourByteSequences) {
  EXPECT_EQ(decode_text(""), std::vector<uint32_t>{});
  EXPECT_EQ(decode_text("Gr\xC3\xBC\xC3\x9F"
                        "e \xE2\x82\xAC"),
            (std::vector<uint32_t>{'G', 'r', 0xFC, 0xDF, 'e', ' ', 0x20AC}));
  EXPECT_EQ(decode_text("\xF0\x9F\x98\x80"), std::vector<uint32_t>{0x1F600});
  // A truncated sequence is taken byte by byte instead of reading past the end.
  EXPECT_EQ(decode_text("a\xE2\x82"), (std::vector<uint32_t>{'a', 0xE2, 0x82}));
}

// Every expected value fits 60000 divided by the rate, truncated: 7 gives 8571.4, so 8571. A rate
// of 0 gives 0 instead of dividing by zero, and the largest uint32 truncates to 0.
TEST(Text, PauseFollowsTheRate) {
  EXPECT_EQ(typing_pause_ms(0), 0u);
  EXPECT_EQ(typing_pause_ms(600), 100u);
  EXPECT_EQ(typing_pause_ms(30), 2000u);
  EXPECT_EQ(typing_pause_ms(7), 8571u);
  EXPECT_EQ(typing_pause_ms(4294967295u), 0u);
}

// 0 from us_scan_code means the key has no scan code. us_key_for adds 0x100 when shift is needed,
// so 'A' is 0x141 (shift plus 0x41) and '!' is shift plus the '1' key; -1 means the character has
// no key.
TEST(UsLayout, TranslatesKeysAndCharacters) {
  EXPECT_EQ(layout::us_scan_code(0x41), 0x1Eu);  // A
  EXPECT_EQ(layout::us_scan_code(0x0D), 0x1Cu);  // Enter
  EXPECT_EQ(layout::us_scan_code(0x70), 0x3Bu);  // F1
  EXPECT_EQ(layout::us_scan_code(0x7B), 0x58u);  // F12
  EXPECT_EQ(layout::us_scan_code(0x87), 0x76u);  // F24
  EXPECT_EQ(layout::us_scan_code(0xFF), 0u);
  EXPECT_EQ(layout::us_key_for('a'), 0x41);
  EXPECT_EQ(layout::us_key_for('A'), 0x141);
  EXPECT_EQ(layout::us_key_for('!'), 0x131);
  EXPECT_EQ(layout::us_key_for(')'), 0x130);
  EXPECT_EQ(layout::us_key_for('"'), 0x1DE);
  EXPECT_EQ(layout::us_key_for('\x01'), -1);
}

// The extended flag selects a different key for the same scan code: 0x1C is 36 plain but 104
// extended. 0 means no key, both for scan 0 and for an extended 0x1E.
TEST(UsLayout, ScanCodesBecomeEvdevKeyCodes) {
  EXPECT_EQ(layout::evdev_keycode(0x1E, false), 38u);   // a
  EXPECT_EQ(layout::evdev_keycode(0x1C, false), 36u);   // Return
  EXPECT_EQ(layout::evdev_keycode(0x1C, true), 104u);   // keypad Enter
  EXPECT_EQ(layout::evdev_keycode(0x48, true), 111u);   // Up
  EXPECT_EQ(layout::evdev_keycode(0x5B, true), 133u);   // left Windows key
  EXPECT_EQ(layout::evdev_keycode(0x38, true), 108u);   // right Alt
  EXPECT_EQ(layout::evdev_keycode(0x76, false), 202u);  // F24
  EXPECT_EQ(layout::evdev_keycode(0x00, false), 0u);
  EXPECT_EQ(layout::evdev_keycode(0x1E, true), 0u);
}

}  // namespace
}  // namespace handrel
