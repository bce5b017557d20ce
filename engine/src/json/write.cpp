// Compact serialisation and conversion of parsed values.
#include "json/write.hpp"

namespace json {

std::string write(const nlohmann::json& document) {
  // Text that is not valid UTF-8 is written with replacement characters rather than failing.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json to_nlohmann(const Value& value) {
  switch (value.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return value.boolean;
    case Kind::Unsigned:
      return value.unsigned_number;
    case Kind::Signed:
      return value.signed_number;
    case Kind::Float:
      return value.float_number;
    case Kind::String:
      return value.string;
    case Kind::Array: {
      nlohmann::json array = nlohmann::json::array();
      for (const Value& item : value.items) array.push_back(to_nlohmann(item));
      return array;
    }
    case Kind::Object: {
      nlohmann::json object = nlohmann::json::object();
      for (const Member& member : value.members) object[member.key] = to_nlohmann(member.value);
      return object;
    }
  }
  return nullptr;
}

}  // namespace json
