// What other hosts and phones may see of the host records this program holds: the local path
// of a share names a folder on its owner's computer and never leaves it. Everything else of a
// record, and the JSON shape ("localPath" stays, empty), is kept.
#pragma once

#include <string>

#include "common/records.h"
#include "common/records_json.h"

namespace common {

// The record with every share's LocalPath emptied.
HostData ForPeers(HostData host);
// Every host of the map, each as ForPeers gives it.
HostMap ForPeers(HostMap hosts);
// The JSON text of ForPeers(host), made share by share: no copy of the whole record and no
// document of it is ever built.
std::string PeerJsonText(const HostData& host);

}  // namespace common
