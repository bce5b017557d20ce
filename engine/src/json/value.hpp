// A parsed JSON document that keeps what strict reading needs: every member of an
// object in document order (repeats included) and where each value stands in the text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace json {

// Line (1-based) and column of one character; line 0 means "no position" (a value built
// in memory rather than read from text).
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
};

enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_number = 0;  // Kind::Unsigned: a non-negative integer
  int64_t signed_number = 0;     // Kind::Signed: a negative integer
  double float_number = 0;       // Kind::Float: a number with fraction or exponent, or too large
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;

  Pos before;  // the last character read before the value (where a container's type error points)
  Pos start;   // the value's first character
  Pos end;     // the value's last character

  bool is_container() const { return kind == Kind::Array || kind == Kind::Object; }
  // The first member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Pos key_end;  // the key's closing quote
  Value value;
};

}  // namespace json
