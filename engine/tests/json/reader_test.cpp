// The strict reader: syntax errors, typed reading of structs, and where each error points.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

// Target of the typed tests; the defaults here, offset 7 and an empty flag, are what an absent
// optional key leaves in place.
struct Sample {
  uint32_t width = 0;
  std::string name;
  std::optional<bool> flag;
  // Read as a JSON array of exactly four numbers: three elements give an invalid length, and a
  // fifth is reported as trailing characters at that element.
  std::array<float, 4> quaternion{};
  int32_t offset = 7;
};

}  // namespace

namespace json {
template <>
struct Read<Sample> {
  // Each binding refers to a member of s, so s holds every read value once read_struct succeeds.
  // The array order is the order in which the unknown-field message lists the expected names.
  static Result<Sample> read(const Value& value) {
    Sample s;
    const std::array fields = {required("width", s.width), required("name", s.name),
                               optional("flag", s.flag), required("quaternion", s.quaternion),
                               optional("offset", s.offset)};
    // "struct Sample" is the expected-type name used in messages, as in "invalid type: sequence,
    // expected struct Sample".
    auto done = read_struct(value, "struct Sample", fields);
    // The error is forwarded unchanged, so its position survives.
    if (!done) return std::unexpected(done.error());
    return s;
  }
};
}  // namespace json

namespace {

// Collapses both stages into one string for the table tests: the parse error if the text is not
// JSON, else the typed error, else "ok". A case that expects a typed error therefore also proves
// that its text parsed.
std::string read_error(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return value.error().to_string();
  auto sample = json::read<Sample>(*value);
  return sample ? std::string("ok") : sample.error().to_string();
}

struct Case {
  const char* text;
  const char* expected;
};

// gtest prints a parameter through PrintTo; printing only the quoted text keeps failure output
// readable, with control and non-UTF-8 bytes escaped.
void PrintTo(const Case& c, std::ostream* out) {
  *out << "text " << testing::PrintToString(std::string(c.text));
}

class ReaderErrors : public testing::TestWithParam<Case> {};

TEST_P(ReaderErrors, MessageAndPosition) {
  EXPECT_EQ(read_error(GetParam().text), GetParam().expected);
}

// Columns count the characters read on the current line, starting at 1, with 0 when none has been
// read. "" and "  \n" report column 0, "{} x" points at the x in column 4, and "{\"width\":1" hits
// EOF at column 10, its length.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ReaderErrors,
    testing::Values(Case{"", "EOF while parsing a value at line 1 column 0"},
                    Case{"  \n", "EOF while parsing a value at line 2 column 0"},
                    Case{"{\"width\":1", "EOF while parsing an object at line 1 column 10"},
                    Case{"[1,2", "EOF while parsing a list at line 1 column 4"},
                    Case{"{} x", "trailing characters at line 1 column 4"},
                    Case{"[1,]", "trailing comma at line 1 column 4"},
                    Case{"{\"a\":1,}", "trailing comma at line 1 column 8"},
                    Case{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                    Case{"{1:2}", "key must be a string at line 1 column 2"},
                    Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    Case{"nul", "EOF while parsing a value at line 1 column 3"},
                    Case{"nulx", "expected ident at line 1 column 4"},
                    Case{"01", "invalid number at line 1 column 2"},
                    Case{"-x", "invalid number at line 1 column 2"},
                    Case{"\"a\\q\"", "invalid escape at line 1 column 4"},
                    Case{"\"a\tb\"",
                         "control character (\\u0000-\\u001F) found while parsing a string at "
                         "line 1 column 3"},
                    Case{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
                    Case{"1e999", "number out of range at line 1 column 5"},
                    Case{"x", "expected value at line 1 column 1"}));

INSTANTIATE_TEST_SUITE_P(
    Typed, ReaderErrors,
    testing::Values(
        Case{"{\"name\":\"a\",\"quaternion\":[0,0,0,1]}",
             "missing field `width` at line 1 column 35"},
        Case{"{\"width\":1,\"extra\":2}",
             "unknown field `extra`, expected one of `width`, `name`, `flag`, `quaternion`, "
             "`offset` at line 1 column 18"},
        Case{"{\"width\":1,\n \"width\":2}", "duplicate field `width` at line 2 column 8"},
        Case{"{\"width\":\"abc\"}",
             "invalid type: string \"abc\", expected u32 at line 1 column 14"},
        Case{"{\"width\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
        Case{"{\"width\":4294967296}",
             "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        Case{"{\"width\":1.5}",
             "invalid type: floating point `1.5`, expected u32 at line 1 column 12"},
        Case{"{\"width\": {}}", "invalid type: map, expected u32 at line 1 column 10"},
        Case{"{\"width\":1,\"name\":null}",
             "invalid type: null, expected a string at line 1 column 22"},
        Case{"{\"width\":1,\"name\":\"n\",\"flag\":1}",
             "invalid type: integer `1`, expected a boolean at line 1 column 30"},
        Case{"{\"width\":1,\"name\":\"n\",\"quaternion\":[0,0,1]}",
             "invalid length 3, expected an array of length 4 at line 1 column 42"},
        Case{"{\"width\":1,\"name\":\"n\",\"quaternion\":[0,0,0,1,2]}",
             "trailing characters at line 1 column 45"},
        Case{"{\"width\":1,\"name\":\"n\",\"quaternion\":[0,0,0,1],\"offset\":2147483648}",
             "invalid value: integer `2147483648`, expected i32 at line 1 column 64"},
        Case{"[1]", "invalid type: sequence, expected struct Sample at line 1 column 0"}));

// A number beyond the range of f32 becomes an infinity of its sign (never an undefined
// conversion); the largest f32 itself stays finite. Validation refuses infinities.
TEST(Reader, F32BeyondItsRangeIsInfinite) {
  // 3.5e38 lies just beyond the f32 maximum 3.4028234663852886e38, which must itself read back as
  // max(). 1e-50 underflows to zero rather than failing. The 64-bit extremes are compared with the
  // float that the same literal converts to.
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<const char*, float> cases[] = {
      {"3.5e38", inf},
      {"-3.5e38", -inf},
      {"1e300", inf},
      {"-1e300", -inf},
      {"3.4028234663852886e38", std::numeric_limits<float>::max()},
      {"-3.4028234663852886e38", -std::numeric_limits<float>::max()},
      {"18446744073709551615", 18446744073709551615.0f},
      {"-9223372036854775808", -9223372036854775808.0f},
      {"1e-50", 0.0f},
  };
  for (const auto& [text, expected] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    auto number = json::read<float>(*value);
    ASSERT_TRUE(number) << text;
    EXPECT_EQ(*number, expected) << text;
  }
}

// "flag": null reads as an empty optional, and the absent "offset" keeps Sample's default of 7.
TEST(Reader, OptionalKeysKeepDefaultsAndNullIsAbsent) {
  auto value = json::parse(R"({"width":3,"name":"n","flag":null,"quaternion":[0,0,0,1]})");
  ASSERT_TRUE(value);
  auto sample = json::read<Sample>(*value);
  ASSERT_TRUE(sample) << sample.error().to_string();
  EXPECT_EQ(sample->width, 3u);
  EXPECT_FALSE(sample->flag.has_value());
  EXPECT_EQ(sample->offset, 7);
  EXPECT_EQ(sample->quaternion[3], 1.0f);
}

// The document has a wrongly typed "flag" and lacks "width". The type error is met first while
// reading, so it is the one reported.
TEST(Reader, EarlierErrorInDocumentOrderWinsOverMissingKey) {
  EXPECT_EQ(read_error(R"({"flag":"x"})"),
            "invalid type: string \"x\", expected a boolean at line 1 column 11");
}

// 100000 unclosed brackets must be stopped by the depth limit before the parser could reach EOF
// and report that.
TEST(Reader, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(100000, '[');
  auto value = json::parse(deep);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "recursion limit exceeded");
}

// The surrogate pair must be joined into one four-byte UTF-8 sequence, and a lone high surrogate
// is refused at parse time.
TEST(Reader, StringsDecodeEscapesAndSurrogatePairs) {
  auto value = json::parse(R"("a\"\\\n\u00e9\ud83d\ude00")");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->string, "a\"\\\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_FALSE(json::parse(R"("\ud83d")"));
}

// A Value built in code has no source position, so its message has no " at line … column …"
// suffix. Its default boolean reads as false.
TEST(Reader, ValuesWithoutPositionHaveNoSuffix) {
  json::Value built;
  built.kind = json::Kind::Bool;
  auto result = json::read<std::string>(built);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "invalid type: boolean `false`, expected a string");
}

// Keys sort by byte value, so uppercase "Z" precedes every lowercase key, and nested objects are
// sorted too. The output carries no whitespace.
TEST(Writer, CompactWithKeysInByteOrder) {
  nlohmann::json document = {
      {"type", "event"}, {"data", {{"b", 1}, {"a", nullptr}}}, {"Z", true}, {"event", "x"}};
  EXPECT_EQ(json::write(document),
            R"({"Z":true,"data":{"a":null,"b":1},"event":"x","type":"event"})");
}

// Integers, negatives, fractions and empty objects survive conversion to nlohmann and back; only
// key order changes.
TEST(Writer, RoundTripsParsedValues) {
  auto value = json::parse(R"({"b":[1,-2,2.5,"s",true,null],"a":{}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json::write(json::to_nlohmann(*value)), R"({"a":{},"b":[1,-2,2.5,"s",true,null]})");
}

}  // namespace
