// The one writer of outgoing JSON: compact, object keys in ascending byte order.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "json/value.hpp"

namespace json {

// nlohmann::json keeps object keys in a std::map, which orders them byte by byte.
std::string write(const nlohmann::json& document);

// A parsed value as a plain JSON value (a repeated key keeps its last value).
nlohmann::json to_nlohmann(const Value& value);

}  // namespace json
