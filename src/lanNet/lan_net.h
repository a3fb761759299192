// The multicast node: this host's presence on the local network. One UDP socket, bound to the
// group port and joined to 224.0.0.254 on every usable adapter (or on those the user chose),
// sends each datagram out of every such adapter and hands each received datagram, with its
// sender's address, to a handler that runs off the receive thread. The receive loop lists the
// adapters again every few seconds and follows those that come and go. The only code in lanNet
// that touches a socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "common/own_addresses.h"
#include "common/records.h"
#include "lanNet/announcer.h"
#include "lanNet/handler_pool.h"
#include "lanNet/join_repeater.h"
#include "lanNet/messages.h"
#include "lanNet/packet.h"
#include "platform/unique_fd.h"
#include "protocol/protocol.h"

namespace lanNet {

inline constexpr size_t kReceiveBufferSize = 1472;  // a larger datagram is dropped
inline constexpr int kMulticastTtl = 255;

// Log texts; the adapter name and the error's text are joined without separators.
inline constexpr std::string_view kLogAdapterAddress = "获取ip地址错误：";  // "网卡" + name + this
inline constexpr std::string_view kLogAdapterJoin = "加入群错误：";  // "网卡" + name + this
inline constexpr std::string_view kLogStartFailed = "启动群消息错误：";
inline constexpr std::string_view kLogSelectFailed = "发送群消息失败：";
inline constexpr std::string_view kLogJoinFailed = "发送入组消息失败：";
inline constexpr std::string_view kLogAdapterMissing = "未找到";  // "网卡" + chosen name + this

// One network adapter as the system reports it.
struct Adapter {
  std::string name;
  unsigned index = 0;  // kernel interface index, used to join and to select for sending
  bool up = false;
  bool multicast = false;
  bool loopback = false;
  std::vector<uint8_t> hardwareAddress;  // empty when the adapter has none
  std::vector<std::string> ipv4;         // dotted addresses, in the order listed
  std::string master;                    // the bridge it is a port of; empty when none
  std::string addressError;              // set when the addresses could not be read
};

// Up, multicast, a hardware address that is not all zero, not loopback, and neither a virtual
// switch nor a port of one (IsVirtualSwitch of its name and of its master).
bool IsUsableAdapter(const Adapter& adapter);
// In any letter case: a name containing "vethernet" (the host side of Windows' virtual
// switches), or one that starts like the bridges and adapters of containers and virtual
// machines ("docker", "br-", "virbr", "lxcbr", "cni", "podman", "vboxnet", "vmnet"). A LAN
// bridge such as "br0" and a plain veth are LAN adapters.
bool IsVirtualSwitch(std::string_view name);
// The address this host names itself by when the system has no route to choose one with (a
// LAN without a default route): the first IPv4 address of the first usable adapter; "" when
// there is none.
std::string FirstUsableAddress(const std::vector<Adapter>& adapters);
// The usable adapters, in the given order.
std::vector<Adapter> UsableAdapters(const std::vector<Adapter>& adapters);

// The adapters the node uses out of `listed`: the usable ones, limited to the names in `chosen`
// when it is not empty (in `listed` order). `unknown`: the chosen names no listed adapter
// carries, in `chosen` order.
struct AdapterChoice {
  std::vector<Adapter> adapters;
  std::vector<std::string> unknown;
};
AdapterChoice ChooseAdapters(const std::vector<Adapter>& listed,
                             const std::vector<std::string>& chosen);

// What going from the adapters `current` to `next` asks of the node. An adapter is the same one
// while its name and index stay; `join` and `leave` are the ones that came and went, `announce`
// the ones this host is new on: those that came and those whose addresses changed (peers there
// know it under no address yet, or under one that is gone).
struct AdapterChange {
  std::vector<Adapter> join;
  std::vector<Adapter> leave;
  std::vector<Adapter> announce;
  bool Empty() const { return join.empty() && leave.empty() && announce.empty(); }
};
AdapterChange DiffAdapters(const std::vector<Adapter>& current, const std::vector<Adapter>& next);

// The system's adapters in its own order (getifaddrs), with their IPv4 addresses.
base::Result<std::vector<Adapter>> ListAdapters();

// This host's own addresses as start-up puts them into the state: every IPv4 address of
// `adapters` (usable for multicast or not), the loopback block and `hostIp` (when known).
common::OwnAddresses OwnAddressesOf(const std::vector<Adapter>& adapters,
                                    const std::string& hostIp);

// Joins the group on each usable adapter through `join`, logging per adapter as the node does.
// An adapter whose addresses could not be read is logged, contributes nothing and is not
// joined. When no adapter joined (none usable included), logs the start failure with the last
// error met and reports keepSocket = false.
struct JoinOutcome {
  std::vector<std::string> localIp;  // adapter by adapter
  bool keepSocket = false;
};
JoinOutcome JoinAdapters(const std::vector<Adapter>& usable,
                         const std::function<base::Error(const Adapter&)>& join);

// Sends one datagram out of each adapter: `select` makes it the outgoing interface (a failure is
// logged and the write goes ahead), `write` sends. Returns the last write's error; with no
// adapters nothing is written and there is no error.
base::Error SendEachAdapter(const std::vector<Adapter>& adapters,
                            const std::function<base::Error(const Adapter&)>& select,
                            const std::function<base::Error()>& write);

// Handles one received datagram: the sender's address in dotted text, its bytes (valid only
// for the call) and its arrival time in Unix seconds (its freshness is judged against that,
// however long it waited in the queue). Runs on a pool thread, concurrently with other calls.
using DatagramHandler =
    std::function<void(const std::string& ip, std::span<const uint8_t>, int64_t arrivedAt)>;

class LanNet : public DatagramSender, public Announcer {
 public:
  struct Options {
    std::string packetKey;  // 24 printable ASCII characters, the same on every peer
    uint16_t port = protocol::kMulticastPort;
    size_t handlerThreads = 4;
    size_t handlerQueue = 256;
    // When RepeatJoin sends the join again, counted from its call.
    std::vector<std::chrono::milliseconds> joinRepeats = kJoinRepeatDelays;
    // The adapters to use, by name; empty: every usable one. Asked at creation and at every
    // check, on the thread that checks.
    std::function<std::vector<std::string>()> chosenAdapters;
    // How often the receive loop lists the adapters again, so that adapters that come and go
    // while the program runs are joined and left; zero: the adapters stay as created.
    std::chrono::milliseconds adapterCheck{2500};
    // The system's adapters; a seam for tests.
    std::function<base::Result<std::vector<Adapter>>()> listAdapters = ListAdapters;
    // Told on the receive thread after a check found the adapters changed: the ones the node
    // uses now and every listed one. Called with no lock of the node held.
    std::function<void(const std::vector<Adapter>& used, const std::vector<Adapter>& listed)>
        adaptersChanged;
  };

  // Use NewLanNet.
  LanNet(Options options, Encoder encoder);
  // Shuts down, then waits for handler calls still running: the handler given to
  // ListenUdp4Multicast must stay valid until the node is destroyed.
  ~LanNet() override;
  LanNet(const LanNet&) = delete;
  LanNet& operator=(const LanNet&) = delete;

  // Sets `netReady` and starts the receive loop on its own thread; returns at once. Called once.
  // Without a socket the loop ends at once.
  void ListenUdp4Multicast(std::atomic<bool>& netReady, DatagramHandler handler);

  // Serialised: no other send changes the outgoing interface between selection and write.
  // Without a socket (never opened, no adapter joined, or shut down) nothing is sent and there
  // is no error. A write that fails is logged ("发送群消息失败：" + error); the socket reports
  // local failures (a full neighbour table, no route) instead of dropping the datagram quietly.
  base::Error SendUdp4Multicast(std::span<const uint8_t> datagram) override;

  base::Error JoinGroup() override;  // kind 1, header only
  // Sends the join again after each of Options::joinRepeats; a later call plans anew. Failed
  // sends are logged. LeaveGroup and Shutdown drop what is still planned.
  void RepeatJoin() override;
  base::Error LeaveGroup() override;  // kind 2, header only
  base::Error NewShare(const common::Share& share) override;
  base::Error DelShare(int64_t shareId) override;
  base::Error EditHostName(std::string_view nick) override;

  // Stops the receive loop, waits for it, and closes the socket; later calls do nothing.
  // Handler calls already started are not waited for. Always returns no error.
  base::Error Shutdown();

  // The adapters in use and their addresses, as the last check left them.
  std::vector<std::string> LocalIps() const;
  std::vector<Adapter> Adapters() const;
  bool HasSocket() const;

 private:
  friend base::Result<std::unique_ptr<LanNet>> NewLanNet(LanNet::Options options);
  void recv4(std::shared_ptr<const DatagramHandler> handler);
  // Lists the adapters and joins, leaves and announces as they changed. Receive thread only.
  void checkAdapters(int fd);
  // The adapters to use out of `listed`; unknown chosen names are logged once each.
  std::vector<Adapter> chooseAdapters(const std::vector<Adapter>& listed);
  base::Error sendOn(const std::vector<Adapter>& adapters, std::span<const uint8_t> datagram);
  // Reads every queued local send failure off the socket and logs it.
  void drainErrors(int fd);

  const Options options_;
  const Encoder encoder_;

  mutable base::Mutex adaptersMutex_;  // guards ifaces_ and localIp_ (copied out, never held)
  std::vector<Adapter> ifaces_ GUARDED_BY(adaptersMutex_);
  std::vector<std::string> localIp_ GUARDED_BY(adaptersMutex_);
  // Used by NewLanNet, then by the receive thread only.
  std::set<std::string> reportedUnknown_;  // chosen names already logged as missing
  std::set<std::string> listedAddresses_;  // every listed address at the last check
  // Set by JoinGroup, cleared by LeaveGroup: only a host that has announced itself announces
  // itself on adapters that come later.
  std::atomic<bool> announced_{false};

  mutable base::Mutex socketMutex_;  // guards ipv4conn_ (its closing) and every send's select+write
  platform::UniqueFd ipv4conn_ GUARDED_BY(socketMutex_);
  platform::UniqueFd wakeFd_;  // eventfd written by Shutdown to end the blocked poll

  base::Mutex shutdownLock_;  // held for the whole of Shutdown
  std::atomic<bool> shouldShutdown_{false};
  std::thread receiver_;  // the receive loop; joined by Shutdown
  HandlerPool pool_;
  JoinRepeater repeater_;
};

// Opens the socket and joins the group on every usable adapter. The node is returned whatever
// the error (a node without a working socket receives nothing and sends nothing); the error is
// set when the socket could not be opened or the adapters could not be listed.
base::Result<std::unique_ptr<LanNet>> NewLanNet(LanNet::Options options);

}  // namespace lanNet
