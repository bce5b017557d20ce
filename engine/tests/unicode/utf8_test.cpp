// The one UTF-8 decoder every area uses: well-formed sequences only, a replacement
// character one byte long for anything else, and trimming of Unicode white space.
#include <gtest/gtest.h>

#include <string>

#include "unicode/utf8.hpp"

namespace {

TEST(Utf8, DecodesWellFormedSequencesAndReplacesEverythingElseByteByByte) {
  struct Case {
    std::string text;
    char32_t code_point;
    size_t length;
    bool well_formed;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xc3\xa9", 0xe9, 2, true},
      {"\xe2\x80\xaf", 0x202f, 3, true},
      {"\xf0\x9f\x98\x80", 0x1f600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4, true},
      {"\xc0\xaf", 0xfffd, 1, false},          // overlong "/"
      {"\xe0\x9f\xbf", 0xfffd, 1, false},      // overlong three-byte form
      {"\xed\xa0\x80", 0xfffd, 1, false},      // a surrogate
      {"\xf4\x90\x80\x80", 0xfffd, 1, false},  // above U+10FFFF
      {"\xe2\x80", 0xfffd, 1, false},          // cut short
      {"\x80", 0xfffd, 1, false},              // stray continuation byte
      {"\xff", 0xfffd, 1, false},
  };
  for (const auto& c : cases) {
    const unicode::Decoded decoded = unicode::decode(c.text, 0);
    EXPECT_EQ(decoded.code_point, c.code_point) << testing::PrintToString(c.text);
    EXPECT_EQ(decoded.length, c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(decoded.well_formed, c.well_formed) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, ValidityAndCount) {
  EXPECT_TRUE(unicode::is_valid(""));
  EXPECT_TRUE(unicode::is_valid("4\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_FALSE(unicode::is_valid("ok\xed\xa0\x80"));
  EXPECT_EQ(unicode::count("4\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  EXPECT_EQ(unicode::count("\xe2\x80"), 2u);  // each ill-formed byte is one character
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xc2\xa0 text\xe3\x80\x80", "text"},  // no-break and ideographic space
      {"\xe2\x80\xaf"
       "a b\xe2\x80\xa8",
       "a b"},  // inner space stays
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},                       // zero width space is no white space
      {"a\xe2\x80", "a\xe2\x80"},  // a cut sequence is kept
  };
  for (const auto& [text, trimmed] : cases)
    EXPECT_EQ(unicode::trim(text), trimmed) << testing::PrintToString(text);
}

}  // namespace
