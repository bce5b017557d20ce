// UTF-8 as every area reads it: one decoder of well-formed sequences, validation, counting
// and trimming of Unicode white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace unicode {

inline constexpr char32_t kReplacement = 0xfffd;

// One character read from UTF-8. A byte that starts no well-formed sequence (truncated,
// overlong, a surrogate, above U+10FFFF, a stray continuation byte) reads as U+FFFD one
// byte long, so that a reader always advances.
struct Decoded {
  char32_t code_point = kReplacement;
  size_t length = 1;
  bool well_formed = false;
};

// The character starting at byte `at` (< text.size()).
Decoded decode(std::string_view text, size_t at);

// Whether the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

// The number of characters, each ill-formed byte counting as one.
size_t count(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t code_point);

// The text without white space at either end.
std::string_view trim(std::string_view text);

}  // namespace unicode
