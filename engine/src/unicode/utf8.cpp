// The one UTF-8 decoder: well-formedness as Unicode defines it (no overlong forms, no
// surrogates, nothing above U+10FFFF).
#include "unicode/utf8.hpp"

namespace unicode {

// The lead byte picks the length and narrows the second byte's range. For example, C3 A9 takes
// lead C3 with length 2, keeps C3 & 0x1f = 0x03, then adds A9 & 0x3f, giving (0x03 << 6) | 0x29 =
// U+00E9.
Decoded decode(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return {};
  }
  // A sequence cut short by the end of the text reads as one ill-formed byte.
  if (text.size() - at < length) return {};
  // Only the second byte has a narrowed range; the loop rechecks it against the plain continuation
  // range.
  if (byte(1) < low || byte(1) > high) return {};
  char32_t code_point = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return {};
    code_point = (code_point << 6) | (byte(i) & 0x3f);
  }
  return {code_point, length, true};
}

bool is_valid(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const Decoded next = decode(text, at);
    if (!next.well_formed) return false;
    at += next.length;
  }
  return true;
}

size_t count(std::string_view text) {
  size_t characters = 0;
  // Advancing by the decoded length always moves forward, because an ill-formed byte still has
  // length 1.
  for (size_t at = 0; at < text.size(); at += decode(text, at).length) ++characters;
  return characters;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const Decoded next = decode(text, start);
    if (!next.well_formed || !is_white_space(next.code_point)) break;
    start += next.length;
  }
  size_t end = text.size();
  while (end > start) {
    // The last character begins at most three continuation bytes before the end.
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 &&
           (static_cast<unsigned char>(text[lead]) & 0xc0) == 0x80)
      --lead;
    const Decoded last = decode(text, lead);
    // If the decoded sequence does not end exactly at `end`, the tail is stray or truncated, so
    // trimming stops there.
    if (!last.well_formed || lead + last.length != end || !is_white_space(last.code_point)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace unicode
