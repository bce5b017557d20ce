// Optional debug texts in error reports: Some("…") with escapes, or None.
#include "gst/debug_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A null pointer gives the bare word None, with no quotes.
TEST(GstDebugText, AbsentTextIsNone) {
  EXPECT_EQ(gst::debug_optional_text(nullptr), "None");
}

TEST(GstDebugText, QuotedWithEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(Some(""))"},
      {"plain text", R"(Some("plain text"))"},
      {R"(say "hi")", R"(Some("say \"hi\""))"},
      {R"(C:\path\file)", R"(Some("C:\\path\\file"))"},
      {R"(\")", R"(Some("\\\""))"},
      {"line one\nline two", R"(Some("line one\nline two"))"},
      {"tab\tcr\r", R"(Some("tab\tcr\r"))"},
      {"bell\x07", R"(Some("bell\u{7}"))"},
      {"caf\xc3\xa9", "Some(\"caf\xc3\xa9\")"},
  };
  for (const auto& [text, expected] : cases) {
    // The input text is streamed with a failure so the failing case can be seen.
    EXPECT_EQ(gst::debug_optional_text(text.c_str()), expected) << text;
  }
}

}  // namespace
