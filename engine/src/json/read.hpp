// Typed, strict reading of a parsed document: every failure is one of the reader's
// standard messages with the position of the offending value.
//
// Read<T>::read(value) is specialised for the primitive types here; each document type
// adds its own specialisation, usually with read_struct.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace json {

template <typename T>
using Result = std::expected<T, Error>;

// "one of `a`, `b`, `c`", "`a` or `b`", "`a`": how lists of allowed names read in messages.
std::string one_of(std::span<const std::string_view> names);
// What a value is, as messages name it: "string \"abc\"", "integer `5`", "map", ...
std::string describe(const Value& value);

Error invalid_type(const Value& value, std::string_view expected);
Error invalid_value(const Value& value, std::string_view expected);
Error missing_field(const Value& object, std::string_view name);
Error unknown_field(const Member& member, std::span<const std::string_view> expected);
Error duplicate_field(const Member& member);
Error unknown_variant(const Value& value, std::span<const std::string_view> variants);

template <typename T>
struct Read;

template <typename T>
Result<T> read(const Value& value) {
  return Read<T>::read(value);
}

template <>
struct Read<bool> {
  static Result<bool> read(const Value& value);
};

template <>
struct Read<std::string> {
  static Result<std::string> read(const Value& value);
};

// Paths are read from strings and keep their bytes unchanged.
template <>
struct Read<std::filesystem::path> {
  static Result<std::filesystem::path> read(const Value& value);
};

template <>
struct Read<float> {
  static Result<float> read(const Value& value);
};

template <>
struct Read<double> {
  static Result<double> read(const Value& value);
};

// The type names integer messages use: u8 ... u64, i8 ... i64.
template <std::integral T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "i8";
      case 2:
        return "i16";
      case 4:
        return "i32";
      default:
        return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "u8";
      case 2:
        return "u16";
      case 4:
        return "u32";
      default:
        return "u64";
    }
  }
}

template <std::integral T>
requires(!std::same_as<T, bool>) struct Read<T> {
  static Result<T> read(const Value& value) {
    constexpr std::string_view name = integer_name<T>();
    if (value.kind == Kind::Unsigned) {
      if (value.unsigned_number > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(value, name));
      }
      return static_cast<T>(value.unsigned_number);
    }
    if (value.kind == Kind::Signed) {
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(invalid_value(value, name));
      } else {
        if (value.signed_number < static_cast<int64_t>(std::numeric_limits<T>::min())) {
          return std::unexpected(invalid_value(value, name));
        }
        return static_cast<T>(value.signed_number);
      }
    }
    return std::unexpected(invalid_type(value, name));
  }
};

// JSON null reads as nullopt; anything else as T.
template <typename T>
struct Read<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& value) {
    if (value.kind == Kind::Null) return std::optional<T>();
    auto inner = Read<T>::read(value);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <typename T>
struct Read<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& value) {
    if (value.kind != Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> items;
    items.reserve(value.items.size());
    for (const Value& item : value.items) {
      auto read_item = Read<T>::read(item);
      if (!read_item) return std::unexpected(read_item.error());
      items.push_back(std::move(*read_item));
    }
    return items;
  }
};

Error wrong_array_length(const Value& array, size_t expected_length);

template <typename T, size_t N>
struct Read<std::array<T, N>> {
  static Result<std::array<T, N>> read(const Value& value) {
    if (value.kind != Kind::Array) {
      return std::unexpected(invalid_type(value, "an array of length " + std::to_string(N)));
    }
    std::array<T, N> items{};
    for (size_t i = 0; i < value.items.size() && i < N; ++i) {
      auto read_item = Read<T>::read(value.items[i]);
      if (!read_item) return std::unexpected(read_item.error());
      items[i] = std::move(*read_item);
    }
    if (value.items.size() != N) return std::unexpected(wrong_array_length(value, N));
    return items;
  }
};

// An object read as a map from its keys; a repeated key is refused.
template <typename T>
struct Read<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Value& value) {
    if (value.kind != Kind::Object) return std::unexpected(invalid_type(value, "a map"));
    std::map<std::string, T> entries;
    for (const Member& member : value.members) {
      if (entries.contains(member.key)) return std::unexpected(duplicate_field(member));
      auto read_item = Read<T>::read(member.value);
      if (!read_item) return std::unexpected(read_item.error());
      entries.emplace(member.key, std::move(*read_item));
    }
    return entries;
  }
};

// One key of a struct: its name, whether it must be present, and how its value is stored.
struct Field {
  std::string_view name;
  bool required;
  std::function<std::optional<Error>(const Value&)> store;
};

template <typename T>
Field field(std::string_view name, T& target, bool required) {
  return Field{name, required, [&target](const Value& value) -> std::optional<Error> {
                 auto result = Read<T>::read(value);
                 if (!result) return result.error();
                 target = std::move(*result);
                 return std::nullopt;
               }};
}
template <typename T>
Field required(std::string_view name, T& target) {
  return field(name, target, true);
}
// An optional key keeps the target's current value (its default) when absent.
template <typename T>
Field optional(std::string_view name, T& target) {
  return field(name, target, false);
}

enum class UnknownKeys { Reject, Ignore };

// Reads an object's members in document order (unknown, repeated and badly typed keys fail
// where they stand), then names the first missing required key in declaration order.
// `expected` names the type in type errors, e.g. "struct Scene".
Result<void> read_struct(const Value& value, std::string_view expected,
                         std::span<const Field> fields,
                         UnknownKeys unknown_keys = UnknownKeys::Reject);

// A string naming one of `variants`; returns its index.
Result<size_t> read_variant(const Value& value, std::span<const std::string_view> variants);

// An internally tagged enum: an object whose "kind" member names one of `variants`. Returns
// the variant's index and the object's other members as the variant's body. `expected`
// names the type in type errors, e.g. "internally tagged enum Inputs".
struct Tagged {
  size_t variant = 0;
  Value body;
};
Result<Tagged> read_tagged(const Value& value, std::string_view expected,
                           std::span<const std::string_view> variants);

}  // namespace json
