/*
 * Empties each share's LocalPath before host records reach peers, either on the record itself or
 * while writing its JSON text.
 */
#include "common/peer_view.h"

#include <string_view>
#include <utility>

namespace common {

HostData ForPeers(HostData host) {
  for (Share& share : host.Share) share.LocalPath.clear();
  return host;
}

HostMap ForPeers(HostMap hosts) {
  for (auto& [ip, host] : hosts) host = ForPeers(std::move(host));
  return hosts;
}

std::string PeerJsonText(const HostData& host) {
  // The record without shares ends in "share":null; the list takes that null's place.
  std::string text = DumpJson(nlohmann::ordered_json(HostData{host.Nick, host.Ip, {}}));
  if (host.Share.empty()) return text;
  constexpr std::string_view kNullEnd = "null}";
  // Cuts "null}" so the text ends with "share": ready for the array.
  text.resize(text.size() - kNullEnd.size());
  text += '[';
  for (const Share& share : host.Share) {
    Share shown = share;
    shown.LocalPath.clear();
    text += DumpJson(nlohmann::ordered_json(shown));
    text += ',';
  }
  // The list is non-empty here, so the last comma exists and becomes the closing bracket.
  text.back() = ']';
  text += '}';
  return text;
}

}  // namespace common
