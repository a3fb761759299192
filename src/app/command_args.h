// How the page's commands read their arguments and shape an error-only result. The arguments
// arrive as one JSON array; ReadArgs reads them by position and type, and the first one that is
// missing or of another type ends the reading with an "invalid arguments: ..." error for the
// page. No JSON exception leaves this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace app {

namespace args_detail {

using Json = nlohmann::ordered_json;

// One argument as T: std::string, int64_t, a list of strings (the page sends null for an empty
// list, "no filter"), or the JSON value itself (a record, read by its own reader). Throws a
// JSON exception when the argument has another type.
template <typename T>
T Read(const Json& arg) {
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (arg.is_null()) return {};
  }
  return arg.get<T>();
}

template <typename... T, size_t... I>
std::tuple<T...> ReadAll(const Json& args, std::index_sequence<I...>) {
  return std::tuple<T...>{Read<T>(args.at(I))...};  // braces: read in order, first to last
}

}  // namespace args_detail

// The arguments at positions 0, 1, ... as the types T..., or the error of the first that cannot
// be read (its words are the JSON library's, after "invalid arguments: ").
template <typename... T>
base::Result<std::tuple<T...>> ReadArgs(const nlohmann::ordered_json& args) {
  try {
    return args_detail::ReadAll<T...>(args, std::index_sequence_for<T...>{});
  } catch (const nlohmann::ordered_json::exception& error) {
    return base::Error(base::ErrorKind::kInvalid, std::string("invalid arguments: ") + error.what(),
                       "invalid_arguments");
  }
}

// The page's promise resolves with null on success.
inline base::Result<nlohmann::ordered_json> ErrorOnly(const base::Error& error) {
  if (error) return error;
  return nlohmann::ordered_json();
}

}  // namespace app
