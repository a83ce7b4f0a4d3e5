#pragma once
// JSON conventions: nlohmann::json (objects leave in byte order of keys),
// ordered_json where a record keeps its declared field order. Always dump with
// the replace handler so that a stray byte never throws.

#include <nlohmann/json.hpp>
#include <string>

namespace tovra {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
inline std::string dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace tovra
