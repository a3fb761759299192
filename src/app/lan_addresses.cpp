/*
 * Works out this host's addresses from the adapters a multicast check found and writes them into
 * the process state. HostIpFor picks the address the host names itself by. ApplyAdapters stores
 * it, together with the own and LAN addresses, at start-up. FollowAdapters later keeps them
 * current: it moves this host's registry entry when its address changes and sends the new LAN list
 * to the page as an event.
 */
#include "app/lan_addresses.h"

#include <algorithm>
#include <utility>

#include "protocol/protocol.h"

namespace app {
namespace {

// True when any adapter lists `ip` among its IPv4 addresses; an empty adapter list always gives
// false.
bool Carries(const std::vector<lanNet::Adapter>& adapters, const std::string& ip) {
  return std::any_of(adapters.begin(), adapters.end(), [&ip](const lanNet::Adapter& adapter) {
    return std::find(adapter.ipv4.begin(), adapter.ipv4.end(), ip) != adapter.ipv4.end();
  });
}

// This host's entry and the ip its shares carry move from `from` to `to`, so that the file
// routes, which look its shares up under hostIp, keep finding them.
void MoveOwnEntry(common::netShare& registry, const std::string& from, const std::string& to) {
  // The entry is stored under the new address before the old one is deleted. With `from` equal to
  // `to` the delete would remove the entry just stored, which FollowAdapters rules out by
  // comparing first. No entry under `from` leaves the registry as it was.
  std::optional<common::HostData> own = registry.GetHost(from);
  if (!own) return;
  own->Ip = to;
  for (common::Share& share : own->Share) share.Ip = to;
  registry.SetHost(std::move(*own));
  registry.DelHost(from);
}

}  // namespace

std::vector<common::LanAddress> LanAddressesOf(const std::vector<lanNet::Adapter>& used) {
  std::vector<common::LanAddress> addresses;
  for (const lanNet::Adapter& adapter : used)
    for (const std::string& ip : adapter.ipv4) addresses.push_back({adapter.name, ip});
  return addresses;
}

nlohmann::ordered_json LanAddressesJson(const std::vector<common::LanAddress>& addresses) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const common::LanAddress& address : addresses)
    list.push_back({{"adapter", address.adapter}, {"ip", address.ip}});
  return list;
}

std::string HostIpFor(const std::string& routeIp, const AdapterView& adapters) {
  if (!routeIp.empty() && (!adapters.limited || Carries(adapters.used, routeIp))) return routeIp;
  for (const lanNet::Adapter& adapter : adapters.used)
    if (!adapter.ipv4.empty()) return adapter.ipv4.front();
  return routeIp;
}

base::Error CheckChosenAdapters(const std::vector<std::string>& names,
                                const std::vector<lanNet::Adapter>& listed) {
  const lanNet::AdapterChoice choice = lanNet::ChooseAdapters(listed, names);
  // Only all names missing is an error: for {"eth9", "wlan0"} with wlan0 listed, one unknown out
  // of two passes.
  if (names.empty() || choice.unknown.size() < names.size()) return {};
  auto joined = [](const auto& items, auto nameOf) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + nameOf(item);
    return text;
  };
  const auto same = [](const std::string& name) { return name; };
  return base::Error(base::ErrorKind::kNotFound,
                     "no network adapter named " + joined(names, same) + " (this computer has: " +
                         joined(listed, [](const lanNet::Adapter& a) { return a.name; }) + ")");
}

void ApplyAdapters(common::ProcessState& state, const std::string& routeIp,
                   const AdapterView& adapters) {
  // hostIp is set first because OwnAddressesOf is given state.HostIp() on the next line.
  state.SetHostIp(HostIpFor(routeIp, adapters));
  state.SetOwnAddresses(lanNet::OwnAddressesOf(adapters.listed, state.HostIp()));
  state.SetLanAddresses(LanAddressesOf(adapters.used));
}

void FollowAdapters(common::ProcessState& state,
                    const std::function<base::Result<std::string>()>& routeIp,
                    const AdapterView& adapters) {
  const std::string hostIp = state.HostIp();
  // A hostIp that a listed adapter still carries is kept even when the route now points elsewhere,
  // so the registry entry stays where it is.
  if (hostIp.empty() || !Carries(adapters.listed, hostIp)) {
    base::Result<std::string> route = routeIp();
    // A route through an adapter that was just listed; one still cached for a gone adapter is not.
    const std::string usable =
        route.ok() && Carries(adapters.listed, route.value()) ? route.value() : std::string();
    const std::string next = HostIpFor(usable, adapters);
    // An empty result leaves hostIp and the registry as they were.
    if (!next.empty() && next != hostIp) {
      MoveOwnEntry(state.hostRegistry, hostIp, next);
      state.SetHostIp(next);
    }
  }
  state.SetOwnAddresses(lanNet::OwnAddressesOf(adapters.listed, state.HostIp()));
  std::vector<common::LanAddress> addresses = LanAddressesOf(adapters.used);
  // The payload is built before the addresses are moved into the state, since the move leaves the
  // vector empty. The event goes out only after the state already holds the new list.
  const nlohmann::ordered_json payload = LanAddressesJson(addresses);
  state.SetLanAddresses(std::move(addresses));
  state.Emit(protocol::kEventLanAddresses, payload);
}

}  // namespace app
