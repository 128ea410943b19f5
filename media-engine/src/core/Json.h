// The one way this engine writes JSON text: compact, keys sorted (the
// default object type keeps them ordered), non-ASCII unescaped and invalid
// UTF-8 replaced by U+FFFD instead of throwing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tolvan {

using Json = nlohmann::json;

inline std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tolvan
