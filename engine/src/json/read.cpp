// The reader's standard messages and the non-template readers.
#include "json/read.hpp"

#include <limits>

#include <fmt/format.h>

namespace json {

namespace {

// A float as messages show it: always with a decimal point or exponent ("1.0", "1.5").
std::string float_text(double number) {
  // fmt's "{}" prints the shortest text that reads back as the same double, which drops the point
  // for whole numbers, so 1.0 gives "1" and becomes "1.0". Text already holding an exponent, or an
  // `n` as in "inf" or "nan", gets no suffix.
  std::string text = fmt::format("{}", number);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Quotes a string the way messages show found strings: double quotes, escapes for
// quotes, backslashes and control characters.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Type errors of containers point before the container; of scalars, at their last character.
Pos type_error_position(const Value& value) {
  // A container's error points at the character before it, found by parse_value, while a scalar's
  // points at its last character.
  return value.is_container() ? value.before : value.end;
}

}  // namespace

// Joins backtick-quoted names for messages: {"a", "b"} gives "`a` or `b`" and {"a", "b", "c"}
// gives "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "nothing";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string list;
      for (std::string_view name : names) {
        list += list.empty() ? "" : ", ";
        list += fmt::format("`{}`", name);
      }
      return "one of " + list;
    }
  }
}

// The "found" half of the type and value errors; since the parser books "-0" as Unsigned, it is
// described as integer `0`.
std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", value.boolean);
    case Kind::Unsigned:
      return fmt::format("integer `{}`", value.unsigned_number);
    case Kind::Signed:
      return fmt::format("integer `{}`", value.signed_number);
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text(value.float_number));
    case Kind::String:
      return "string " + debug_quoted(value.string);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  // Reached only for a kind outside the listed enumerators.
  return "value";
}

// A string "x" read as a boolean gives "invalid type: string \"x\", expected a boolean", placed by
// type_error_position.
Error invalid_type(const Value& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(value), expected),
          type_error_position(value)};
}

Error invalid_value(const Value& value, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(value), expected),
          type_error_position(value)};
}

// Points at the object's last character, its closing brace, because a missing key has no position
// of its own.
Error missing_field(const Value& object, std::string_view name) {
  return {fmt::format("missing field `{}`", name), object.end};
}

// With no fields at all the list is replaced by "there are no fields" rather than one_of's
// "nothing".
Error unknown_field(const Member& member, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return {fmt::format("unknown field `{}`, there are no fields", member.key), member.key_end};
  }
  return {fmt::format("unknown field `{}`, expected {}", member.key, one_of(expected)),
          member.key_end};
}

Error duplicate_field(const Member& member) {
  return {fmt::format("duplicate field `{}`", member.key), member.key_end};
}

Error unknown_variant(const Value& value, std::span<const std::string_view> variants) {
  return {fmt::format("unknown variant `{}`, expected {}", value.string, one_of(variants)),
          value.end};
}

// With too many items the error reads "trailing characters" at the first extra item: [1,2,3]
// expected to hold 2 points at the `3`. With too few it reports both lengths at the closing
// bracket.
Error wrong_array_length(const Value& array, size_t expected_length) {
  if (array.items.size() > expected_length) {
    return {"trailing characters", array.items[expected_length].start};
  }
  return {fmt::format("invalid length {}, expected an array of length {}", array.items.size(),
                      expected_length),
          array.end};
}

Result<bool> Read<bool>::read(const Value& value) {
  if (value.kind != Kind::Bool) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean;
}

Result<std::string> Read<std::string>::read(const Value& value) {
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "a string"));
  return value.string;
}

Result<std::filesystem::path> Read<std::filesystem::path>::read(const Value& value) {
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "path string"));
  return std::filesystem::path(value.string);
}

// All three numeric kinds are accepted; integers above 2^53 may round in the conversion.
Result<double> Read<double>::read(const Value& value) {
  switch (value.kind) {
    case Kind::Unsigned:
      return static_cast<double>(value.unsigned_number);
    case Kind::Signed:
      return static_cast<double>(value.signed_number);
    case Kind::Float:
      return value.float_number;
    default:
      return std::unexpected(invalid_type(value, "f64"));
  }
}

// Checking the same three kinds Read<double> accepts guarantees that its result holds a value, so
// the dereference below cannot meet an error.
Result<float> Read<float>::read(const Value& value) {
  if (value.kind != Kind::Unsigned && value.kind != Kind::Signed && value.kind != Kind::Float) {
    return std::unexpected(invalid_type(value, "f32"));
  }
  // Converting a double beyond the float range is undefined; it reads as the infinity of
  // its sign, which validation refuses like any other non-finite number.
  const double number = *Read<double>::read(value);
  constexpr double kMax = std::numeric_limits<float>::max();
  if (number > kMax) return std::numeric_limits<float>::infinity();
  if (number < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(number);
}

// Each member is matched to a field by a linear name search, and the first problem in member order
// is returned: an unknown key when unknown keys are rejected, a second occurrence of a known field
// at its key, or the error from that field's store, which is empty on success. Skipped unknown
// keys are never checked for repeats. Required fields are checked only after every member is
// stored, and the first missing one in field order is reported.
Result<void> read_struct(const Value& value, std::string_view expected,
                         std::span<const Field> fields, UnknownKeys unknown_keys) {
  if (value.kind != Kind::Object) return std::unexpected(invalid_type(value, expected));
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const Field& f : fields) names.push_back(f.name);
  std::vector<bool> seen(fields.size(), false);
  for (const Member& member : value.members) {
    size_t index = 0;
    while (index < fields.size() && fields[index].name != member.key) ++index;
    if (index == fields.size()) {
      if (unknown_keys == UnknownKeys::Reject) {
        return std::unexpected(unknown_field(member, names));
      }
      continue;
    }
    if (seen[index]) return std::unexpected(duplicate_field(member));
    seen[index] = true;
    if (auto failure = fields[index].store(member.value)) return std::unexpected(*failure);
  }
  for (size_t index = 0; index < fields.size(); ++index) {
    if (fields[index].required && !seen[index]) {
      return std::unexpected(missing_field(value, fields[index].name));
    }
  }
  return {};
}

Result<Tagged> read_tagged(const Value& value, std::string_view expected,
                           std::span<const std::string_view> variants) {
  if (value.kind != Kind::Object) return std::unexpected(invalid_type(value, expected));
  std::optional<size_t> kind;
  // The whole object is copied and its members cleared, so body keeps the original kind and
  // positions while collecting every member except "kind", in order; variant 0 is only a
  // placeholder until the tag is read.
  Tagged tagged{0, value};
  tagged.body.members.clear();
  for (const Member& member : value.members) {
    if (member.key != "kind") {
      tagged.body.members.push_back(member);
      continue;
    }
    // A second "kind" key is refused even when both name the same variant.
    if (kind) return std::unexpected(duplicate_field(member));
    auto variant = read_variant(member.value, variants);
    if (!variant) return std::unexpected(variant.error());
    kind = *variant;
  }
  if (!kind) return std::unexpected(missing_field(value, "kind"));
  tagged.variant = *kind;
  return tagged;
}

// Returns the index of an exact, case-sensitive match in variants. A tag that is not a string is
// refused with "expected value" at its first character.
Result<size_t> read_variant(const Value& value, std::span<const std::string_view> variants) {
  if (value.kind != Kind::String) return std::unexpected(Error{"expected value", value.start});
  for (size_t index = 0; index < variants.size(); ++index) {
    if (variants[index] == value.string) return index;
  }
  return std::unexpected(unknown_variant(value, variants));
}

}  // namespace json
