// Strict JSON syntax: one value, whitespace around it, nothing else.
#pragma once

#include <expected>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace json {

// Nesting deeper than this is refused rather than risking the stack.
inline constexpr int kMaxDepth = 128;

std::expected<Value, Error> parse(std::string_view text);

}  // namespace json
