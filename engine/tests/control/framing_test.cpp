// Command framing and the character cut, as pure functions on text.
#include <gtest/gtest.h>

#include <string>

#include "control/command.hpp"
#include "control/message.hpp"
#include "json/write.hpp"

namespace {

struct FramingCase {
  const char* name;
  friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
  std::string line;
  std::string expected;  // "ok" or the framing error
};

class ControlFraming : public testing::TestWithParam<FramingCase> {};

// Maps a parsed command to "ok" and a refusal to its error text, so a single equality checks both
// the accept cases and the exact wording and position of each refusal.
TEST_P(ControlFraming, ReadsOrRefusesTheLine) {
  auto command = control::parse_command(GetParam().line);
  EXPECT_EQ(command ? std::string("ok") : command.error(), GetParam().expected);
}

// Error positions are 1-based columns at the point of failure: in "MissingArgs" the line
// {"id":1,"command":"stop"} is 25 characters long, so column 25 is its closing brace. "LargestId"
// uses the largest u64 and is accepted. One more digit in "IdTooLarge" overflows u64, so the
// number is read as a floating point value and refused for its type. "WhitespaceAndCrlf" shows
// that key order, surrounding blanks, a trailing CR and id 0 are all accepted.
INSTANTIATE_TEST_SUITE_P(
    Lines, ControlFraming,
    testing::Values(
        FramingCase{"Plain", "{\"id\":1,\"command\":\"stop\",\"args\":{}}\n", "ok"},
        FramingCase{"WhitespaceAndCrlf", " \t{ \"args\" : null , \"command\":\"a\",\"id\":0 }\r\n",
                    "ok"},
        FramingCase{"NoNewline", "{\"id\":1,\"command\":\"a\",\"args\":[1,2]}", "ok"},
        FramingCase{"LargestId", "{\"id\":18446744073709551615,\"command\":\"a\",\"args\":1}\n",
                    "ok"},
        FramingCase{"EmptyLine", "\n", "EOF while parsing a value at line 2 column 0"},
        FramingCase{"MissingArgs", "{\"id\":1,\"command\":\"stop\"}\n",
                    "missing field `args` at line 1 column 25"},
        FramingCase{"ExtraKey", "{\"id\":1,\"command\":\"stop\",\"args\":{},\"extra\":1}\n",
                    "unknown field `extra`, expected one of `id`, `command`, `args` at line 1 "
                    "column 42"},
        FramingCase{"RepeatedKey", "{\"id\":1,\"id\":2,\"command\":\"stop\",\"args\":{}}\n",
                    "duplicate field `id` at line 1 column 12"},
        FramingCase{"NegativeId", "{\"id\":-1,\"command\":\"stop\",\"args\":{}}\n",
                    "invalid value: integer `-1`, expected u64 at line 1 column 8"},
        FramingCase{"FractionalId", "{\"id\":1.5,\"command\":\"stop\",\"args\":{}}\n",
                    "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
        FramingCase{"IdTooLarge", "{\"id\":18446744073709551616,\"command\":\"a\",\"args\":1}\n",
                    "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line "
                    "1 column 26"},
        FramingCase{"StringId", "{\"id\":\"1\",\"command\":\"stop\",\"args\":{}}\n",
                    "invalid type: string \"1\", expected u64 at line 1 column 9"},
        FramingCase{"NumericCommand", "{\"id\":1,\"command\":7,\"args\":{}}\n",
                    "invalid type: integer `7`, expected a string at line 1 column 19"},
        FramingCase{"NotAnObject", "[1,\"stop\",{}]\n",
                    "invalid type: sequence, expected struct Command at line 1 column 0"},
        FramingCase{
            "TwoObjects",
            "{\"id\":1,\"command\":\"a\",\"args\":1}{\"id\":2,\"command\":\"a\",\"args\":1}\n",
            "trailing characters at line 1 column 32"},
        FramingCase{"InvalidUtf8", "{\"id\":1,\"command\":\"\xff\",\"args\":1}\n",
                    "invalid unicode code point at line 1 column 20"}),
    [](const testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

TEST(ControlCommand, KeepsArgsAsParsedWithTheirPositions) {
  auto command = control::parse_command(
      "{\"args\":{\"b\":1,\"b\":[true]},\"command\":\"peer.x\",\"id\":42}\n");
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->id, 42u);
  EXPECT_EQ(command->command, "peer.x");
  // The repeated key is kept for the handler's strict reading to refuse.
  ASSERT_EQ(command->args.members.size(), 2u);
  EXPECT_EQ(command->args.members[1].key, "b");
  EXPECT_EQ(command->args.members[1].key_end, (json::Pos{1, 18}));
}

// One prefix case: count is a number of characters, not bytes, and expected is the byte string
// that should remain.
struct CutCase {
  const char* name;
  friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  size_t count;
  std::string expected;
};

class ControlCharacterCut : public testing::TestWithParam<CutCase> {};

TEST_P(ControlCharacterCut, KeepsWholeCharacters) {
  EXPECT_EQ(control::first_characters(GetParam().text, GetParam().count), GetParam().expected);
}

// In "MultiByte", four characters are kept: a, é, € and 𝄞, which take 1+2+3+4 = 10 bytes, and "b"
// is dropped. The last four cases show that a byte which does not begin a complete well-formed
// sequence is still counted as a whole character. None of them is split or skipped.
INSTANTIATE_TEST_SUITE_P(
    Texts, ControlCharacterCut,
    testing::Values(CutCase{"Ascii", "abcdef", 3, "abc"}, CutCase{"Shorter", "ab", 5, "ab"},
                    CutCase{"Zero", "ab", 0, ""},
                    // é (2 bytes), € (3 bytes), 𝄞 (4 bytes)
                    CutCase{"MultiByte",
                            "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"
                            "b",
                            4, "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"},
                    CutCase{"StopsBeforeSequence", "a\xf0\x9d\x84\x9e", 1, "a"},
                    // Stray and truncated bytes are one character each.
                    CutCase{"StrayContinuation", "\x80\x80x", 2, "\x80\x80"},
                    CutCase{"TruncatedSequence",
                            "\xe2\x82"
                            "ab",
                            2, "\xe2\x82"},
                    CutCase{"Surrogate", "\xed\xa0\x80z", 3, "\xed\xa0\x80"},
                    CutCase{"TruncatedAtEnd", "\xf0\x9d\x84", 5, "\xf0\x9d\x84"}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// Object keys are written in byte order: data, event, type for events, and error or result, id,
// success, type for responses. The largest u64 id is written back digit for digit.
TEST(ControlMessages, HaveTheirShapesWithKeysInByteOrder) {
  EXPECT_EQ(json::write(control::event_message("processReady", {{"protocolVersion", 1}})),
            R"({"data":{"protocolVersion":1},"event":"processReady","type":"event"})");
  EXPECT_EQ(json::write(control::success_response(7, {{"stopping", true}})),
            R"({"id":7,"result":{"stopping":true},"success":true,"type":"response"})");
  EXPECT_EQ(json::write(control::failure_response(18446744073709551615u, "no")),
            R"({"error":"no","id":18446744073709551615,"success":false,"type":"response"})");
}

}  // namespace
