// A recursive-descent JSON parser whose error messages and positions follow the engine's
// one reader format: the position is the last character read, or, for errors found by
// looking at the next character, that character.
#include "json/parse.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace json {

// Scans the members in document order and returns the first whose key matches exactly, so when an
// object repeats a key this lookup sees only its first occurrence; a value with no members, or no
// match, yields nullptr.
const Value* Value::find(std::string_view key) const {
  for (const Member& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::string Error::to_string() const {
  if (at.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

namespace {

// Walks the text once with a single cursor: index_ is the byte offset, and line_ and column_
// describe the last character consumed, kept in step because every consumption goes through eat.
// Each parse method starts at its first unread character and leaves the cursor just past what it
// accepted. Errors come back as values and stop the whole parse at the first one. The view is not
// owned, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, Error> document() {
    auto value = parse_value(0);
    if (!value) return value;
    skip_whitespace();
    if (!at_end()) return std::unexpected(peek_error("trailing characters"));
    return value;
  }

 private:
  using Result = std::expected<Value, Error>;

  bool at_end() const { return index_ >= text_.size(); }
  // No bounds check: every caller tests at_end first.
  char peek() const { return text_[index_]; }
  // column_ counts the characters eaten on the current line, so after a newline it is 0 and eating
  // the line's first character makes it 1; the newline itself is booked as column 0 of the line it
  // starts.
  void eat() {
    if (text_[index_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++index_;
  }
  // Consumes and returns one character; at the end it returns nullopt and leaves the cursor where
  // it is.
  std::optional<char> next() {
    if (at_end()) return std::nullopt;
    char c = peek();
    eat();
    return c;
  }
  Pos position() const { return {line_, column_}; }
  Pos peek_position() const {
    if (at_end()) return position();
    return peek() == '\n' ? Pos{line_ + 1, 0} : Pos{line_, column_ + 1};
  }
  Error error(std::string message) const { return {std::move(message), position()}; }
  Error peek_error(std::string message) const { return {std::move(message), peek_position()}; }

  // Only the four JSON whitespace characters count; a form feed or a non-breaking space, for
  // example, reaches parse_value and fails there as "expected value".
  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r'))
      eat();
  }

  // depth is the number of containers already open around this value. The limit is checked before
  // the bracket is eaten, so with kMaxDepth 128 the containers at depths 0 to 127 are accepted and
  // the 129th nested bracket is refused with its own position. before is the last character read
  // ahead of the value, start is its first character and end is its last.
  Result parse_value(int depth) {
    skip_whitespace();
    if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
    Value value;
    value.before = position();
    value.start = peek_position();
    // Starts out as success; every branch that does not return assigns it.
    std::expected<void, Error> done;
    switch (peek()) {
      case 'n':
        done = literal("null");
        value.kind = Kind::Null;
        break;
      case 't':
        done = literal("true");
        value.kind = Kind::Bool;
        value.boolean = true;
        break;
      case 'f':
        done = literal("false");
        value.kind = Kind::Bool;
        break;
      case '"':
        eat();
        value.kind = Kind::String;
        done = string_body(value.string);
        break;
      case '[':
        if (depth >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
        eat();
        value.kind = Kind::Array;
        done = array_body(value, depth + 1);
        break;
      case '{':
        if (depth >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
        eat();
        value.kind = Kind::Object;
        done = object_body(value, depth + 1);
        break;
      // Only a minus sign or a digit can begin a number, so inputs such as `+1` or `.5` are
      // reported as "expected value" at their first character.
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          done = number(value);
        } else {
          return std::unexpected(peek_error("expected value"));
        }
    }
    // On failure the partly built value is dropped and only the error travels up.
    if (!done) return std::unexpected(done.error());
    value.end = position();
    return value;
  }

  // The switch has already matched the first letter, so it is eaten and only the rest is compared;
  // "nul" at the end of the text gives an EOF error, and "nuxl" gives "expected ident" at the `x`.
  std::expected<void, Error> literal(std::string_view word) {
    eat();
    for (char expected : word.substr(1)) {
      auto c = next();
      if (!c) return std::unexpected(error("EOF while parsing a value"));
      if (*c != expected) return std::unexpected(error("expected ident"));
    }
    return {};
  }

  // The JSON number grammar is checked character by character first, and only the accepted span is
  // converted afterwards. A leading zero may not be followed by a digit, so "01" fails at the `1`;
  // "-a" fails at the `a`, which has already been consumed.
  std::expected<void, Error> number(Value& value) {
    const size_t first = index_;
    const bool negative = peek() == '-';
    if (negative) eat();
    auto digit = next();
    if (!digit) return std::unexpected(error("EOF while parsing a value"));
    if (*digit == '0') {
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        return std::unexpected(peek_error("invalid number"));
      }
    } else if (*digit < '1' || *digit > '9') {
      return std::unexpected(error("invalid number"));
    }
    while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    bool is_float = false;
    // A fraction needs at least one digit after the point: "1." at the end of the text is an EOF
    // error and "1.x" fails at the `x`.
    if (!at_end() && peek() == '.') {
      is_float = true;
      eat();
      if (at_end() || peek() < '0' || peek() > '9') {
        return std::unexpected(at_end() ? error("EOF while parsing a value")
                                        : peek_error("invalid number"));
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    }
    // An exponent takes an optional sign and then at least one digit, so "1e" and "1e+" fail the
    // same way the fraction does.
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      eat();
      if (!at_end() && (peek() == '+' || peek() == '-')) eat();
      if (at_end() || peek() < '0' || peek() > '9') {
        return std::unexpected(at_end() ? error("EOF while parsing a value")
                                        : peek_error("invalid number"));
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    }
    const std::string_view token = text_.substr(first, index_ - first);
    if (!is_float) {
      // Negative integers are read as int64_t. "-0" comes out as 0 and is booked as Unsigned with
      // both integer fields zero, so it reads exactly like "0"; "-5" becomes Signed -5. Anything
      // below the int64_t minimum fails from_chars and drops through to the double path below.
      if (negative) {
        int64_t number = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), number);
        if (ec == std::errc() && ptr == token.data() + token.size()) {
          value.kind = number == 0 ? Kind::Unsigned : Kind::Signed;
          value.signed_number = number;
          value.unsigned_number = 0;
          return {};
        }
      } else {
        // Non-negative integers fit up to 18446744073709551615; one more fails with out of range
        // and is read below as the Float 1.8446744073709552e19.
        uint64_t number = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), number);
        if (ec == std::errc() && ptr == token.data() + token.size()) {
          value.kind = Kind::Unsigned;
          value.unsigned_number = number;
          return {};
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits are read as doubles.
    const std::string copy(token);
    const double number = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(number)) return std::unexpected(error("number out of range"));
    value.kind = Kind::Float;
    value.float_number = number;
    return {};
  }

  // Reads exactly four hex digits in either case, so "00e9" gives 0xE9. The result is never above
  // 0xFFFF, and an error points at the character that broke the run.
  std::expected<uint32_t, Error> hex4() {
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      auto c = next();
      if (!c) return std::unexpected(error("EOF while parsing a string"));
      int digit;
      if (*c >= '0' && *c <= '9') {
        digit = *c - '0';
      } else if (*c >= 'a' && *c <= 'f') {
        digit = *c - 'a' + 10;
      } else if (*c >= 'A' && *c <= 'F') {
        digit = *c - 'A' + 10;
      } else {
        return std::unexpected(error("invalid escape"));
      }
      code = code * 16 + static_cast<uint32_t>(digit);
    }
    return code;
  }

  // Encodes a code point in one to four bytes; 0xE9, for example, becomes C3 A9. Its callers pass
  // at most 0x10FFFF and no surrogate, so the four-byte branch never needs more than 21 bits.
  static void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::expected<void, Error> unicode_escape(std::string& out) {
    auto code = hex4();
    if (!code) return std::unexpected(code.error());
    if (*code >= 0xDC00 && *code <= 0xDFFF) {
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      auto backslash = next();
      auto u = backslash ? next() : std::nullopt;
      if (!backslash || !u) return std::unexpected(error("EOF while parsing a string"));
      if (*backslash != '\\' || *u != 'u') {
        return std::unexpected(error("unexpected end of hex escape"));
      }
      auto low = hex4();
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) {
        return std::unexpected(error("lone leading surrogate in hex escape"));
      }
      *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, *code);
    return {};
  }

  // Copies one UTF-8 sequence starting with `lead`, refusing malformed or overlong ones.
  std::expected<void, Error> utf8_sequence(std::string& out, unsigned char lead) {
    int extra;
    uint32_t minimum;
    // C0 and C1 are refused as leads because they could only start overlong two-byte forms, F5 and
    // above because their sequences would exceed 0x10FFFF, and bytes 80 to BF because they are
    // continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, minimum = 0x10000;
    } else {
      return std::unexpected(error("invalid unicode code point"));
    }
    // 0x3F >> extra gives 0x1F, 0x0F or 0x07, the payload bits of a two-, three- or four-byte
    // lead.
    uint32_t code = lead & (0x3F >> extra);
    out += static_cast<char>(lead);
    // Each continuation byte is checked with peek before it is eaten, so a bad byte is left unread
    // and the error points at the byte before it. Bytes are appended as they pass, and a failure
    // discards the whole value.
    for (int i = 0; i < extra; ++i) {
      if (at_end()) return std::unexpected(error("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(peek());
      if ((c & 0xC0) != 0x80) return std::unexpected(error("invalid unicode code point"));
      eat();
      code = (code << 6) | (c & 0x3F);
      out += static_cast<char>(c);
    }
    // Decoding the whole sequence catches what the lead byte alone cannot: E0 80 80 decodes to 0,
    // below 0x800, so it is overlong; ED A0 80 is the surrogate 0xD800; F4 90 80 80 is 0x110000,
    // beyond Unicode.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::unexpected(error("invalid unicode code point"));
    }
    return {};
  }

  // The caller has already eaten the opening quote; this consumes everything through the closing
  // quote. Raw bytes below 0x20 are refused, so a tab inside a string must be written as \t, and
  // bytes from 0x80 up must form valid UTF-8.
  std::expected<void, Error> string_body(std::string& out) {
    while (true) {
      auto c = next();
      if (!c) return std::unexpected(error("EOF while parsing a string"));
      const auto byte = static_cast<unsigned char>(*c);
      if (*c == '"') return {};
      if (byte < 0x20) {
        return std::unexpected(
            error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (byte >= 0x80) {
        auto done = utf8_sequence(out, byte);
        if (!done) return done;
        continue;
      }
      if (*c != '\\') {
        out += *c;
        continue;
      }
      auto escape = next();
      if (!escape) return std::unexpected(error("EOF while parsing a string"));
      switch (*escape) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto done = unicode_escape(out);
          if (!done) return done;
          break;
        }
        default:
          return std::unexpected(error("invalid escape"));
      }
    }
  }

  // The caller has eaten the `[`, and depth already counts this array for its items. On the first
  // pass a `]` closes an empty array; later passes need a comma first. "[1 2]" fails at the `2`
  // with "expected `,` or `]`", and "[1,]" fails at the `]` with "trailing comma".
  std::expected<void, Error> array_body(Value& array, int depth) {
    bool first = true;
    while (true) {
      skip_whitespace();
      if (at_end()) return std::unexpected(peek_error("EOF while parsing a list"));
      if (peek() == ']') {
        eat();
        return {};
      }
      if (!first) {
        if (peek() != ',') return std::unexpected(peek_error("expected `,` or `]`"));
        eat();
        skip_whitespace();
        if (!at_end() && peek() == ']') return std::unexpected(peek_error("trailing comma"));
      }
      first = false;
      auto item = parse_value(depth);
      if (!item) return std::unexpected(item.error());
      array.items.push_back(std::move(*item));
    }
  }

  // Works like array_body, but each entry is a string key, a colon and a value. Repeated keys are
  // all kept in document order; nothing here refuses them. key_end is the key's closing quote,
  // which the field errors of the readers point at.
  std::expected<void, Error> object_body(Value& object, int depth) {
    bool first = true;
    while (true) {
      skip_whitespace();
      if (at_end()) return std::unexpected(peek_error("EOF while parsing an object"));
      if (peek() == '}') {
        eat();
        return {};
      }
      if (!first) {
        if (peek() != ',') return std::unexpected(peek_error("expected `,` or `}`"));
        eat();
        skip_whitespace();
        // Unlike the array, running out of text right after a comma is reported as "EOF while
        // parsing a value".
        if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
        if (peek() == '}') return std::unexpected(peek_error("trailing comma"));
      }
      first = false;
      if (peek() != '"') return std::unexpected(peek_error("key must be a string"));
      eat();
      Member member;
      auto key = string_body(member.key);
      if (!key) return std::unexpected(key.error());
      member.key_end = position();
      skip_whitespace();
      if (at_end()) return std::unexpected(peek_error("EOF while parsing an object"));
      if (peek() != ':') return std::unexpected(peek_error("expected `:`"));
      eat();
      auto value = parse_value(depth);
      if (!value) return std::unexpected(value.error());
      member.value = std::move(*value);
      object.members.push_back(std::move(member));
    }
  }

  std::string_view text_;
  size_t index_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 0;
};

}  // namespace

// Each call parses with a fresh Parser that lives only for the call; the returned Value holds
// copies of its strings rather than views into the text.
std::expected<Value, Error> parse(std::string_view text) {
  return Parser(text).document();
}

}  // namespace json
