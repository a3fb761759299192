// Facts about this computer: its name and its outbound IPv4 address.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The computer's host name as the system reports it; "" when that fails.
std::string HostName();

// Any routable public IPv4 address serves: nothing is ever sent to it.
inline constexpr std::string_view kRouteProbeAddress = "8.8.8.8";

// This host's IPv4 address (dotted text) on the route toward `target` (numeric IPv4, port 80):
// a UDP socket is connected there, which only makes the system choose the route and source
// address, and the socket's local address is read back. Without a route (no network, no
// default route) the result is the system's error.
base::Result<std::string> GetLocalIP(std::string_view target = kRouteProbeAddress);

}  // namespace platform
