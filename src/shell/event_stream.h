// The page's Server-Sent-Events stream: the wire form of one event. The bounded queue between
// the emitting threads and a connected page is the server's http::StreamChannel.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

// One event as it goes on the wire: "event: <name>\ndata: <payload as one line of JSON>\n\n".
// Line breaks in `name` are dropped (they would end the field); invalid UTF-8 in the payload
// is replaced rather than failing the whole event.
std::string FormatEvent(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace shell
