// What the multicast messages mean. The senders turn this host's changes (a new share, a
// removed share, a new nickname) into datagrams; the receiver turns other peers' datagrams into
// changes of the host registry and events for the page; a join is answered by exchanging full
// host records over HTTP.
//
// No sockets here: datagrams leave through DatagramSender (the multicast node in the program, a
// recorder in tests) and arrive as bytes with the sender's address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "common/limits.h"
#include "common/process_state.h"
#include "common/records.h"
#include "lanNet/handler_pool.h"
#include "lanNet/packet.h"
#include "protocol/protocol.h"

namespace lanNet {

// Whole-exchange limit of a host synchronisation, in nanoseconds.
inline constexpr int64_t kSyncTimeoutNs = 5'000'000'000;

// Log texts; the error's text follows directly.
inline constexpr std::string_view kLogSyncFailed = "同步数据错误";
inline constexpr std::string_view kLogDelShareFailed = "删除共享文件缓存失败：";

// The refusal of SyncNewHost before Init has installed this host in the registry: there is no
// own record to offer the peer.
inline constexpr std::string_view kNoOwnHostError = "本机信息尚未初始化";
// The refusal of SyncNewHost for an address of this host (loopback or any adapter's): the
// exchange would file this host's own record as another host's.
inline constexpr std::string_view kOwnAddressError = "不能与本机同步：该地址属于本机。";
// A reply that would take the records being parsed past common::kMaxRecordBytesInFlight.
inline constexpr std::string_view kBusyError = "同时接收的主机数据过多，请稍后再试。";
// Follows the host's address: its record is larger than the registry keeps
// (common::kMaxRegistryBytes).
inline constexpr std::string_view kTooLargeError = "的数据超过限制，未保存。";

// True for an address that is this host's: 127.0.0.0/8, 0.0.0.0, or an IPv4 address of any
// of its network adapters (usable for multicast or not), listed at the moment of the call.
bool IsOwnAddress(const std::string& ip);

// {"ip", "nick", "shareCount" (decimal)}: a host's summary as the page's host events carry it.
using HostSummary = std::map<std::string, std::string>;
nlohmann::ordered_json HostSummaryJson(const HostSummary& summary);

// Sends one whole datagram to the group out of every usable adapter.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual base::Error SendUdp4Multicast(std::span<const uint8_t> datagram) = 0;
};

// The announcements. Each stamps a fresh header with `encoder`'s clock; an encoder error
// (title or nickname of 1440 bytes or more: "数据包内容超过限制") sends nothing and is returned,
// as is the send's error.
base::Error SendJoinGroup(const Encoder& encoder, DatagramSender& sender);
base::Error SendLeaveGroup(const Encoder& encoder, DatagramSender& sender);
base::Error SendNewShare(const Encoder& encoder, DatagramSender& sender,
                         const common::Share& share);
base::Error SendDelShare(const Encoder& encoder, DatagramSender& sender, int64_t shareId);
base::Error SendEditHostName(const Encoder& encoder, DatagramSender& sender, std::string_view nick);

// Exchanges host records with one peer. Called from handler threads and from page commands;
// implementations are thread-safe and may block for their time limit.
class HostSync {
 public:
  virtual ~HostSync() = default;
  virtual base::Result<HostSummary> SyncNewHost(const std::string& ip) = 0;
};

// The two signing headers of a request to a peer ("sign", "kivra-client-time"), stamped at the
// moment of the call. The peer HTTP service provides them; lanNet only forwards them.
using HeaderSigner = std::function<std::map<std::string, std::string>()>;

// HostSync over HTTP: POSTs this host's own record (taken from the registry under its lock,
// under the key state.HostIp()) to http://<ip>:<port>/share/sync, stores the record the peer
// answers with under `ip` (the address called, whatever the record names: its ip fields are
// set to `ip`), replacing any older entry. The reply is read as it arrives, under the peer
// bounds of common/limits.h, and abandoned past kMaxSyncBodyBytes. The registry lock is never
// held during the request.
class HttpHostSync : public HostSync {
 public:
  struct Options {
    uint16_t port = protocol::kApiPort;
    int64_t timeoutNs = kSyncTimeoutNs;
    size_t maxReplyBytes = common::kMaxSyncBodyBytes;
    // Addresses refused with kOwnAddressError before anything is sent; null: none.
    std::function<bool(const std::string&)> isOwnAddress;
  };
  // `state` must outlive this object.
  HttpHostSync(common::ProcessState& state, HeaderSigner signer, Options options);
  HttpHostSync(common::ProcessState& state, HeaderSigner signer)
      : HttpHostSync(state, std::move(signer), Options{}) {}

  base::Result<HostSummary> SyncNewHost(const std::string& ip) override;

 private:
  common::ProcessState& state_;
  const HeaderSigner signer_;
  const Options options_;
};

// Host exchanges run here, on a few threads of their own, apart from datagram handling: a peer
// that accepts a connection and never answers holds one of these threads for the time limit,
// never a datagram handler, so renames, shares and leaves keep being applied. One exchange per
// address at a time: an address already queued or running is not queued again.
class SyncQueue {
 public:
  SyncQueue(size_t workers, size_t capacity);
  ~SyncQueue();  // Stop()
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;

  // Queues `exchange` for `ip`. False when that address is queued or running already, the
  // queue is full, or the queue is stopped; the exchange is then dropped.
  bool Submit(const std::string& ip, std::function<void()> exchange);
  // Waits until nothing is queued or running (tests; never from an exchange).
  void WaitIdle();
  // Drops what is queued and waits for the running exchanges. Idempotent.
  void Stop();

 private:
  // Ends the address's turn: a later join from it may queue again.
  void Release(const std::string& ip);

  base::Mutex mutex_;
  base::CondVar idle_;
  std::set<std::string> busy_ GUARDED_BY(mutex_);  // addresses queued or running
  bool stopped_ GUARDED_BY(mutex_) = false;
  HandlerPool pool_;  // last: its workers stop before the members above go
};

// The receiving side: one call per received datagram, from the node's handler threads, any
// number at once. Its collaborators must outlive it.
class MessageHandler {
 public:
  struct Options {
    size_t syncThreads = 4;
    size_t syncQueue = 64;
    // A host that is not in the registry but sends a share, a withdrawal or a rename is asked
    // for its record (its join was missed), at most once per this interval per address.
    std::chrono::milliseconds lookupInterval = std::chrono::seconds(10);
  };

  // `localIps`: this host's adapter addresses; datagrams from them are this host's own.
  MessageHandler(common::ProcessState& state, std::vector<std::string> localIps, Decoder decoder,
                 HostSync& sync, Options options);
  MessageHandler(common::ProcessState& state, std::vector<std::string> localIps, Decoder decoder,
                 HostSync& sync)
      : MessageHandler(state, std::move(localIps), std::move(decoder), sync, Options{}) {}
  // Waits for running exchanges; queued ones are dropped.
  ~MessageHandler();

  // Drops, silently: own datagrams (from a local address or from state.HostIp()), everything
  // before Init has set a nickname, datagrams that do not decode, unknown kinds. Freshness is
  // judged against `arrivedAt` (Unix seconds), the moment the datagram was received. A join
  // queues an exchange with the sender and returns at once.
  void unPacket(const std::string& ip, std::span<const uint8_t> datagram, int64_t arrivedAt);
  // The same, judged against the decoder's clock now.
  void unPacket(const std::string& ip, std::span<const uint8_t> datagram);

  // Waits until no exchange is queued or running (tests).
  void WaitIdle() { syncs_.WaitIdle(); }

 private:
  void handle(const std::string& ip, DecodeResult decoded);
  // Queues an exchange with `ip`; its outcome is logged or announced ("HostJoinGroup").
  void exchange(const std::string& ip);
  // A packet from `ip`, which the registry does not list: asks for its record, rate-limited.
  void lookUp(const std::string& ip);
  void hostLeft(const std::string& ip);
  void shareAdded(common::Share share);
  void shareRemoved(const std::string& ip, int64_t shareId);
  void nickChanged(const std::string& ip, std::string nick);

  common::ProcessState& state_;
  const std::vector<std::string> localIps_;
  const Decoder decoder_;
  HostSync& sync_;
  const Options options_;

  base::Mutex lookupMutex_;
  // When each unknown address was last asked for its record; expired entries are pruned.
  std::map<std::string, std::chrono::steady_clock::time_point> lastLookup_ GUARDED_BY(lookupMutex_);

  SyncQueue syncs_;  // last: stopped first, while everything its exchanges use still exists
};

}  // namespace lanNet
