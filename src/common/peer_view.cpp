#include "common/peer_view.h"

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

}  // namespace common
