#include "lanNet/lan_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace lanNet {

namespace {

base::Error ErrnoError(std::string_view what, int error) {
  return base::Error(std::string(what) + ": " + std::strerror(error));
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "eth0:1" is an address label of eth0, not an adapter of its own.
std::string_view AdapterName(std::string_view label) {
  return label.substr(0, label.find(':'));
}

in_addr GroupAddress() {
  in_addr group{};
  ::inet_pton(AF_INET, std::string(protocol::kMulticastGroup).c_str(), &group);
  return group;
}

ip_mreqn AdapterRequest(const Adapter& adapter) {
  ip_mreqn request{};
  request.imr_multiaddr = GroupAddress();
  request.imr_address.s_addr = htonl(INADDR_ANY);
  request.imr_ifindex = static_cast<int>(adapter.index);
  return request;
}

base::Error JoinOn(int fd, const Adapter& adapter) {
  const ip_mreqn request = AdapterRequest(adapter);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
    return ErrnoError("setsockopt IP_ADD_MEMBERSHIP", errno);
  return base::Error();
}

std::set<std::string> AddressesOf(const std::vector<Adapter>& adapters) {
  std::set<std::string> addresses;
  for (const Adapter& adapter : adapters)
    addresses.insert(adapter.ipv4.begin(), adapter.ipv4.end());
  return addresses;
}

// The addresses the node announces from, adapter by adapter; an adapter whose addresses could
// not be read gives none.
std::vector<std::string> LocalIpsOf(const std::vector<Adapter>& adapters) {
  std::vector<std::string> ips;
  for (const Adapter& adapter : adapters)
    if (adapter.addressError.empty())
      ips.insert(ips.end(), adapter.ipv4.begin(), adapter.ipv4.end());
  return ips;
}

}  // namespace

bool IsUsableAdapter(const Adapter& adapter) {
  const bool hasHardware =
      std::any_of(adapter.hardwareAddress.begin(), adapter.hardwareAddress.end(),
                  [](uint8_t b) { return b != 0; });
  // A container's link is a port of its bridge: what goes out there reaches the guests only.
  return adapter.up && adapter.multicast && !adapter.loopback && hasHardware &&
         !IsVirtualSwitch(adapter.name) && !IsVirtualSwitch(adapter.master);
}

bool IsVirtualSwitch(std::string_view name) {
  const std::string lower = Lower(name);
  if (lower.find("vethernet") != std::string::npos) return true;
  for (std::string_view prefix :
       {"docker", "br-", "virbr", "lxcbr", "cni", "podman", "vboxnet", "vmnet"})
    if (lower.starts_with(prefix)) return true;
  return false;
}

std::string FirstUsableAddress(const std::vector<Adapter>& adapters) {
  for (const Adapter& adapter : adapters)
    if (IsUsableAdapter(adapter) && !adapter.ipv4.empty()) return adapter.ipv4.front();
  return "";
}

std::vector<Adapter> UsableAdapters(const std::vector<Adapter>& adapters) {
  std::vector<Adapter> usable;
  std::copy_if(adapters.begin(), adapters.end(), std::back_inserter(usable), IsUsableAdapter);
  return usable;
}

AdapterChoice ChooseAdapters(const std::vector<Adapter>& listed,
                             const std::vector<std::string>& chosen) {
  AdapterChoice choice;
  for (const Adapter& adapter : listed) {
    const bool named =
        chosen.empty() || std::find(chosen.begin(), chosen.end(), adapter.name) != chosen.end();
    if (named && IsUsableAdapter(adapter)) choice.adapters.push_back(adapter);
  }
  for (const std::string& name : chosen) {
    const bool listedName = std::any_of(listed.begin(), listed.end(),
                                        [&name](const Adapter& a) { return a.name == name; });
    if (!listedName) choice.unknown.push_back(name);
  }
  return choice;
}

AdapterChange DiffAdapters(const std::vector<Adapter>& current, const std::vector<Adapter>& next) {
  auto sameAdapter = [](const Adapter& a, const Adapter& b) {
    return a.name == b.name && a.index == b.index;
  };
  auto find = [&sameAdapter](const std::vector<Adapter>& in, const Adapter& adapter) {
    return std::find_if(in.begin(), in.end(),
                        [&](const Adapter& a) { return sameAdapter(a, adapter); });
  };
  AdapterChange change;
  for (const Adapter& adapter : next) {
    auto before = find(current, adapter);
    if (before == current.end()) {
      change.join.push_back(adapter);
      change.announce.push_back(adapter);
    } else if (before->ipv4 != adapter.ipv4) {
      change.announce.push_back(adapter);
    }
  }
  for (const Adapter& adapter : current)
    if (find(next, adapter) == next.end()) change.leave.push_back(adapter);
  return change;
}

namespace {

// The bridge `name` is a port of, from /sys/class/net/<name>/master; empty when none.
std::string BridgeOf(const std::string& name) {
  std::error_code error;
  const std::filesystem::path master =
      std::filesystem::read_symlink("/sys/class/net/" + name + "/master", error);
  return error ? std::string() : master.filename().string();
}

}  // namespace

base::Result<std::vector<Adapter>> ListAdapters() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return ErrnoError("getifaddrs", errno);
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(head, &::freeifaddrs);

  std::vector<Adapter> adapters;
  auto find = [&adapters](std::string_view name) -> Adapter& {
    auto it = std::find_if(adapters.begin(), adapters.end(),
                           [name](const Adapter& a) { return a.name == name; });
    if (it != adapters.end()) return *it;
    Adapter& added = adapters.emplace_back();
    added.name = std::string(name);
    added.index = ::if_nametoindex(added.name.c_str());
    added.master = BridgeOf(added.name);
    return added;
  };
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    Adapter& adapter = find(AdapterName(entry->ifa_name));
    const unsigned flags = entry->ifa_flags;
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_PACKET) {
      // The link-level entry carries the adapter's own flags and its hardware address.
      adapter.up = (flags & IFF_UP) != 0;
      adapter.multicast = (flags & IFF_MULTICAST) != 0;
      adapter.loopback = (flags & IFF_LOOPBACK) != 0;
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      const size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
      adapter.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
      if (link->sll_ifindex > 0) adapter.index = static_cast<unsigned>(link->sll_ifindex);
    } else if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::array<char, INET_ADDRSTRLEN> text{};
      if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) != nullptr)
        adapter.ipv4.emplace_back(text.data());
    }
  }
  return adapters;
}

common::OwnAddresses OwnAddressesOf(const std::vector<Adapter>& adapters,
                                    const std::string& hostIp) {
  std::set<std::string, std::less<>> addresses;
  for (const Adapter& adapter : adapters)
    addresses.insert(adapter.ipv4.begin(), adapter.ipv4.end());
  if (!hostIp.empty()) addresses.insert(hostIp);
  return common::OwnAddresses(std::move(addresses), /*loopback=*/true);
}

JoinOutcome JoinAdapters(const std::vector<Adapter>& usable,
                         const std::function<base::Error(const Adapter&)>& join) {
  JoinOutcome outcome;
  size_t failedJoins = 0;
  base::Error lastError;
  for (const Adapter& adapter : usable) {
    if (!adapter.addressError.empty()) {
      lastError = base::Error(adapter.addressError);
      platform::LogError("网卡" + adapter.name + std::string(kLogAdapterAddress) +
                         adapter.addressError);
      continue;
    }
    outcome.localIp.insert(outcome.localIp.end(), adapter.ipv4.begin(), adapter.ipv4.end());
    if (base::Error error = join(adapter)) {
      platform::LogError("网卡" + adapter.name + std::string(kLogAdapterJoin) + error.text());
      lastError = std::move(error);
      ++failedJoins;
    }
  }
  // An adapter whose addresses could not be read is kept without a join and without counting
  // as a failed join, so the socket stays open when it is the only one.
  outcome.keepSocket = failedJoins != usable.size();
  if (!outcome.keepSocket) platform::LogError(std::string(kLogStartFailed) + lastError.text());
  return outcome;
}

base::Error SendEachAdapter(const std::vector<Adapter>& adapters,
                            const std::function<base::Error(const Adapter&)>& select,
                            const std::function<base::Error()>& write) {
  base::Error last;
  for (const Adapter& adapter : adapters) {
    if (base::Error error = select(adapter))
      platform::LogError(std::string(kLogSelectFailed) + error.text());
    last = write();
  }
  return last;
}

LanNet::LanNet(Options options, Encoder encoder)
    : options_(std::move(options)),
      encoder_(std::move(encoder)),
      pool_(options_.handlerThreads, options_.handlerQueue),
      repeater_(
          [this] {
            if (base::Error error = JoinGroup())
              platform::LogError(std::string(kLogJoinFailed) + error.text());
          },
          options_.joinRepeats) {}

LanNet::~LanNet() {
  Shutdown();
  pool_.Stop();
}

bool LanNet::HasSocket() const {
  base::MutexLock lock(socketMutex_);
  return ipv4conn_.valid();
}

std::vector<std::string> LanNet::LocalIps() const {
  base::MutexLock lock(adaptersMutex_);
  return localIp_;
}

std::vector<Adapter> LanNet::Adapters() const {
  base::MutexLock lock(adaptersMutex_);
  return ifaces_;
}

std::vector<Adapter> LanNet::chooseAdapters(const std::vector<Adapter>& listed) {
  AdapterChoice choice = ChooseAdapters(
      listed, options_.chosenAdapters ? options_.chosenAdapters() : std::vector<std::string>{});
  // Said once per name: a chosen adapter that is unplugged stays missing check after check.
  for (const std::string& name : choice.unknown)
    if (reportedUnknown_.insert(name).second)
      platform::LogError("网卡" + name + std::string(kLogAdapterMissing));
  std::erase_if(reportedUnknown_, [&choice](const std::string& name) {
    return std::find(choice.unknown.begin(), choice.unknown.end(), name) == choice.unknown.end();
  });
  return std::move(choice.adapters);
}

base::Result<std::unique_ptr<LanNet>> NewLanNet(LanNet::Options options) {
  Encoder encoder(options.packetKey);
  auto node = std::make_unique<LanNet>(options, std::move(encoder));

  node->wakeFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!node->wakeFd_.valid()) return {std::move(node), ErrnoError("eventfd", errno)};

  platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!sock.valid()) return {std::move(node), ErrnoError("socket", errno)};
  const int on = 1;
  // The port is shared: other programs (and tests) may listen on the group port too.
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return {std::move(node), ErrnoError("setsockopt SO_REUSEADDR", errno)};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return {std::move(node), ErrnoError("setsockopt SO_REUSEPORT", errno)};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(options.port);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return {std::move(node), ErrnoError("bind", errno)};
  const int ttl = kMulticastTtl;
  ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);  // best effort
  // Without it the kernel drops a datagram it cannot send (ENOBUFS from a full neighbour
  // table) and sendto reports success; with it sendto fails and later failures are queued on
  // the socket's error queue, which the receive loop drains and logs.
  ::setsockopt(sock.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);  // best effort
  // Multicast loopback stays on: own packets come back and the handler drops them by address.

  base::Result<std::vector<Adapter>> adapters = node->options_.listAdapters();
  if (!adapters.ok()) {
    base::MutexLock lock(node->socketMutex_);  // no other thread yet; taken for uniformity
    node->ipv4conn_ = std::move(sock);
    return {std::move(node), adapters.error()};
  }
  std::vector<Adapter> used = node->chooseAdapters(adapters.value());
  node->listedAddresses_ = AddressesOf(adapters.value());
  const int fd = sock.get();
  JoinOutcome joined =
      JoinAdapters(used, [fd](const Adapter& adapter) { return JoinOn(fd, adapter); });
  {
    base::MutexLock lock(node->adaptersMutex_);  // no other thread yet; taken for uniformity
    node->ifaces_ = std::move(used);
    node->localIp_ = std::move(joined.localIp);
  }
  // A node that watches its adapters keeps its socket without any joined: an adapter that
  // comes later is joined then.
  if (joined.keepSocket || node->options_.adapterCheck.count() > 0) {
    base::MutexLock lock(node->socketMutex_);  // no other thread yet; taken for uniformity
    node->ipv4conn_ = std::move(sock);
  }
  return {std::move(node), base::Error()};
}

void LanNet::ListenUdp4Multicast(std::atomic<bool>& netReady, DatagramHandler handler) {
  netReady.store(true);
  if (receiver_.joinable()) return;
  // Shared with the queued handler calls, which may outlive the loop.
  auto shared = std::make_shared<const DatagramHandler>(std::move(handler));
  receiver_ = std::thread([this, shared] { recv4(shared); });
}

void LanNet::recv4(std::shared_ptr<const DatagramHandler> handler) {
  int fd = -1;
  {
    base::MutexLock lock(socketMutex_);
    fd = ipv4conn_.get();
  }
  // The descriptor stays open until Shutdown has joined this thread.
  if (fd < 0 || !wakeFd_.valid()) return;

  using Clock = std::chrono::steady_clock;
  const bool watching = options_.adapterCheck.count() > 0;
  Clock::time_point nextCheck = Clock::now() + options_.adapterCheck;
  std::array<uint8_t, kReceiveBufferSize> buffer{};
  while (!shouldShutdown_.load()) {
    int timeoutMs = -1;
    if (watching) {
      const Clock::time_point now = Clock::now();
      if (now >= nextCheck) {
        checkAdapters(fd);
        nextCheck = Clock::now() + options_.adapterCheck;
      }
      timeoutMs = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(nextCheck - Clock::now()).count());
      timeoutMs = std::max(timeoutMs, 0);
    }
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;  // time for the next adapter check
    if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) return;
    // Left on the queue, an error would keep poll reporting POLLERR and spin this loop.
    if ((fds[0].revents & POLLERR) != 0) drainErrors(fd);
    if ((fds[0].revents & POLLIN) == 0) continue;

    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC: the datagram's real length, so an over-long one is recognised and dropped.
    const ssize_t length = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (length < 0) {
      if (errno == EBADF || errno == ENOTSOCK) return;
      continue;
    }
    if (static_cast<size_t>(length) > buffer.size() || from.sin_family != AF_INET) continue;

    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &from.sin_addr, text.data(), text.size()) == nullptr) continue;
    auto copy = std::make_shared<Bytes>(buffer.begin(), buffer.begin() + length);
    const int64_t arrivedAt = platform::UnixNow();
    // A full queue drops the datagram rather than stall the loop.
    pool_.Submit([handler, ip = std::string(text.data()), copy, arrivedAt] {
      (*handler)(ip, *copy, arrivedAt);
    });
  }
}

void LanNet::checkAdapters(int fd) {
  base::Result<std::vector<Adapter>> listed = options_.listAdapters();
  if (!listed.ok()) return;  // the next check lists them again
  std::vector<Adapter> used = chooseAdapters(listed.value());
  AdapterChange change = DiffAdapters(Adapters(), used);
  // A datagram out of an adapter without an address would carry another adapter's.
  std::erase_if(change.announce, [](const Adapter& adapter) { return adapter.ipv4.empty(); });
  std::set<std::string> addresses = AddressesOf(listed.value());
  const bool addressesChanged = addresses != listedAddresses_;
  listedAddresses_ = std::move(addresses);
  if (change.Empty() && !addressesChanged) return;

  // The socket calls run without the node's locks: the descriptor stays open until Shutdown
  // has joined this thread, and membership changes do not disturb a send in progress.
  for (const Adapter& adapter : change.leave) {
    // An adapter that is gone took its membership with it; the drop then fails, harmlessly.
    const ip_mreqn request = AdapterRequest(adapter);
    ::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
  }
  for (const Adapter& adapter : change.join) {
    if (!adapter.addressError.empty()) {
      platform::LogError("网卡" + adapter.name + std::string(kLogAdapterAddress) +
                         adapter.addressError);
      continue;
    }
    if (base::Error error = JoinOn(fd, adapter))
      platform::LogError("网卡" + adapter.name + std::string(kLogAdapterJoin) + error.text());
  }
  {
    base::MutexLock lock(adaptersMutex_);
    ifaces_ = used;
    localIp_ = LocalIpsOf(used);
  }
  // Peers on a new adapter learn of this host as they would from its start: a join there.
  if (announced_.load() && !change.announce.empty()) {
    base::Result<Bytes> join = encoder_.JoinGroup();
    if (!join.ok()) {
      platform::LogError(std::string(kLogJoinFailed) + join.error().text());
    } else if (base::Error error = sendOn(change.announce, join.value())) {
      platform::LogError(std::string(kLogJoinFailed) + error.text());
    }
  }
  if (options_.adaptersChanged) options_.adaptersChanged(used, listed.value());
}

void LanNet::drainErrors(int fd) {
  for (;;) {
    std::array<uint8_t, 64> payload{};  // the failed datagram's start; not needed
    std::array<char, 512> control{};
    iovec part{payload.data(), payload.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err failure{};
      std::memcpy(&failure, CMSG_DATA(c), sizeof failure);
      if (failure.ee_errno != 0)
        platform::LogError(std::string(kLogSelectFailed) +
                           ErrnoError("sendto", static_cast<int>(failure.ee_errno)).text());
    }
  }
}

base::Error LanNet::SendUdp4Multicast(std::span<const uint8_t> datagram) {
  return sendOn(Adapters(), datagram);
}

base::Error LanNet::sendOn(const std::vector<Adapter>& adapters,
                           std::span<const uint8_t> datagram) {
  base::MutexLock lock(socketMutex_);
  if (!ipv4conn_.valid()) return {};
  const int fd = ipv4conn_.get();
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_addr = GroupAddress();
  group.sin_port = htons(options_.port);
  return SendEachAdapter(
      adapters,
      [fd](const Adapter& adapter) {
        const ip_mreqn request = AdapterRequest(adapter);
        if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) != 0)
          return ErrnoError("setsockopt IP_MULTICAST_IF", errno);
        return base::Error();
      },
      [fd, &group, datagram] {
        const ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&group), sizeof group);
        if (sent >= 0) return base::Error();
        base::Error error = ErrnoError("sendto", errno);
        platform::LogError(std::string(kLogSelectFailed) + error.text());
        return error;
      });
}

base::Error LanNet::JoinGroup() {
  announced_.store(true);
  return SendJoinGroup(encoder_, *this);
}
void LanNet::RepeatJoin() {
  repeater_.Start();
}
base::Error LanNet::LeaveGroup() {
  // A join sent after the leave would put this host back on every peer's list.
  repeater_.Cancel();
  announced_.store(false);
  return SendLeaveGroup(encoder_, *this);
}
base::Error LanNet::NewShare(const common::Share& share) {
  return SendNewShare(encoder_, *this, share);
}
base::Error LanNet::DelShare(int64_t shareId) {
  return SendDelShare(encoder_, *this, shareId);
}
base::Error LanNet::EditHostName(std::string_view nick) {
  return SendEditHostName(encoder_, *this, nick);
}

base::Error LanNet::Shutdown() {
  base::MutexLock shutdown(shutdownLock_);
  repeater_.Stop();
  if (!shouldShutdown_.exchange(true) && wakeFd_.valid()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
  }
  if (receiver_.joinable()) receiver_.join();
  {
    // Closed only after the loop has ended, so its descriptor number cannot be reused under it.
    base::MutexLock lock(socketMutex_);
    ipv4conn_.Reset();
  }
  return {};
}

}  // namespace lanNet
