// The peer API's route names and paths. Fixed at compile time, so the servers and the
// host-sync client read the same table without any start-up ordering to get wrong.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace lanHttp {

inline constexpr std::string_view kRouteSync = "sync";
inline constexpr std::string_view kRouteRequestFile = "requestFile";
inline constexpr std::string_view kRouteHost = "host";
inline constexpr std::string_view kRouteUpload = "upload";

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRouteNames{{
    {kRouteSync, "/share/sync"},
    {kRouteRequestFile, "/share/requestFile"},
    {kRouteHost, "/host"},
    {kRouteUpload, "/upload"},
}};

// The URL path of a route name; empty for a name that is not in the table.
constexpr std::string_view RoutePath(std::string_view name) {
  for (const auto& [routeName, path] : kRouteNames)
    if (routeName == name) return path;
  return {};
}

}  // namespace lanHttp
