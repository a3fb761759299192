// This host's addresses as its adapters give them: the one it names itself by (hostIp), the
// ones it recognises as its own and the ones phones reach it at, kept current while adapters
// come and go.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "common/own_addresses.h"
#include "common/process_state.h"
#include "lanNet/lan_net.h"

namespace app {

// The adapters as a check of the multicast node found them.
struct AdapterView {
  std::vector<lanNet::Adapter> used;    // the ones announced on
  std::vector<lanNet::Adapter> listed;  // every adapter of the system
  bool limited = false;                 // the user chose adapters by name
};

// The addresses of `used`, adapter by adapter, in their order.
std::vector<common::LanAddress> LanAddressesOf(const std::vector<lanNet::Adapter>& used);
// [{"adapter", "ip"}, ...]: the payload of the LanAddresses event.
nlohmann::ordered_json LanAddressesJson(const std::vector<common::LanAddress>& addresses);

// The address this host names itself by: `routeIp` (the system's choice for outgoing traffic,
// "" when it has none) unless adapters were chosen and none of them carries it; otherwise the
// first address of the adapters used; `routeIp` when they have none.
std::string HostIpFor(const std::string& routeIp, const AdapterView& adapters);

// Start-up's check of --interface: an error naming the missing adapters and the ones this
// computer has when none of `names` is among `listed`; no error when at least one is (the
// others are logged by the multicast node).
base::Error CheckChosenAdapters(const std::vector<std::string>& names,
                                const std::vector<lanNet::Adapter>& listed);

// Puts the adapters into `state`: its own addresses, its LAN addresses and, at start-up, hostIp.
void ApplyAdapters(common::ProcessState& state, const std::string& routeIp,
                   const AdapterView& adapters);

// After the adapters changed while running: the own and LAN addresses follow them; hostIp
// changes only when no adapter carries it any more (then `routeIp` is asked for the new one),
// and this host's registry entry and shares move to the new address with it. The page is told
// ("LanAddresses"). Call with no lock held.
void FollowAdapters(common::ProcessState& state,
                    const std::function<base::Result<std::string>()>& routeIp,
                    const AdapterView& adapters);

}  // namespace app
