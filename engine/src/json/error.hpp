// The reader's error: a message and, for text that was read, where it happened.
#pragma once

#include <string>

#include "json/value.hpp"

namespace json {

struct Error {
  std::string message;
  Pos at;
  // "{message} at line L column C", or the bare message when there is no position.
  std::string to_string() const;
};

}  // namespace json
