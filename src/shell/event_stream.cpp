#include "shell/event_stream.h"

namespace shell {

std::string FormatEvent(std::string_view name, const nlohmann::ordered_json& payload) {
  std::string frame = "event: ";
  for (char c : name) {
    if (c != '\r' && c != '\n') frame.push_back(c);
  }
  frame += "\ndata: ";
  // dump() without indentation escapes every control character, so the data is one line.
  frame += payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  frame += "\n\n";
  return frame;
}

}  // namespace shell
