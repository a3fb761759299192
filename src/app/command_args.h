// How the page's commands read their arguments and shape an error-only result. The arguments
// arrive as one JSON array; a missing or mistyped one throws a JSON exception, which the bridge
// turns into an "invalid arguments" error for the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace app {

inline std::string StringArg(const nlohmann::ordered_json& args, size_t index) {
  return args.at(index).get<std::string>();
}

inline int64_t IntArg(const nlohmann::ordered_json& args, size_t index) {
  return args.at(index).get<int64_t>();
}

// The page sends null for an empty list ("no filter").
inline std::vector<std::string> StringListArg(const nlohmann::ordered_json& args, size_t index) {
  const nlohmann::ordered_json& list = args.at(index);
  if (list.is_null()) return {};
  return list.get<std::vector<std::string>>();
}

// The page's promise resolves with null on success.
inline common::Result<nlohmann::ordered_json> ErrorOnly(const common::Error& error) {
  if (error) return error;
  return nlohmann::ordered_json();
}

}  // namespace app
