// What the multicast messages mean. The senders turn this host's changes (a new share, a
// removed share, a new nickname) into datagrams; the receiver turns other peers' datagrams into
// changes of the host registry and events for the page; a join is answered by exchanging full
// host records over HTTP.
//
// No sockets here: datagrams leave through DatagramSender (the multicast node in the program, a
// recorder in tests) and arrive as bytes with the sender's address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_set.h"
#include "common/limits.h"
#include "common/process_state.h"
#include "common/records.h"
#include "http/client.h"
#include "lanNet/join_scheduler.h"
#include "lanNet/packet.h"
#include "protocol/protocol.h"

namespace lanNet {

// Deadlines of a host synchronisation. Peers are on the local network: a connection takes
// milliseconds and a record a moment, so an address that does not connect within the first
// deadline or stops sending for the second is not worth waiting for.
inline constexpr std::chrono::milliseconds kSyncConnectTimeout{1000};
inline constexpr std::chrono::milliseconds kSyncProgressTimeout{2000};
inline constexpr std::chrono::milliseconds kSyncTotalTimeout{5000};
// A sync reply up to this size is parsed and filed on the client's I/O thread; a larger one on
// a thread of its own, so that it holds up no other exchange.
inline constexpr size_t kFiledInlineBytes = size_t{1} << 20;

// Log texts; the error's text follows directly.
inline constexpr std::string_view kLogSyncFailed = "同步数据错误";
inline constexpr std::string_view kLogDelShareFailed = "删除共享文件缓存失败：";

// The refusal of SyncNewHost before Init has installed this host in the registry: there is no
// own record to offer the peer.
inline constexpr std::string_view kNoOwnHostError = "本机信息尚未初始化";
// The refusal of SyncNewHost for one of this host's own addresses (state.IsOwnAddress):
// the exchange would file this host's own record as another host's.
inline constexpr std::string_view kOwnAddressError = "不能与本机同步：该地址属于本机。";
// A reply that would take the records being parsed past common::kMaxRecordBytesInFlight.
inline constexpr std::string_view kBusyError = "同时接收的主机数据过多，请稍后再试。";
// Follows the host's address: its record is larger than the registry keeps
// (common::kMaxRegistryBytes).
inline constexpr std::string_view kTooLargeError = "的数据超过限制，未保存。";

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

// Exchanges host records with one peer and waits for the outcome. Called from page commands
// (worker threads); implementations are thread-safe and may block for their deadlines.
class HostSync {
 public:
  virtual ~HostSync() = default;
  virtual base::Result<HostSummary> SyncNewHost(const std::string& ip) = 0;
};

// The same exchange without waiting, for joins: `done` runs exactly once with the outcome, on
// the exchange's I/O thread, or on the caller's before ExchangeWith returns when the exchange
// could not start. `done` must not block.
class HostExchange {
 public:
  using Done = std::function<void(base::Result<HostSummary>)>;
  virtual ~HostExchange() = default;
  virtual void ExchangeWith(const std::string& ip, Done done) = 0;
};

// The two signing headers of a request to a peer ("sign", "kivra-client-time"), stamped at the
// moment of the call. The peer HTTP service provides them; lanNet only forwards them.
using HeaderSigner = std::function<std::map<std::string, std::string>()>;

// Both over HTTP: POSTs this host's own record (taken from the registry under its lock, under
// the key state.HostIp()) to http://<ip>:<port>/share/sync, stores the record the peer answers
// with under `ip` (the address called, whatever the record names: its ip fields are set to
// `ip`), replacing any older entry. The exchange waits on the client's I/O thread, never on
// the caller's. The reply is checked as it arrives under the peer bounds of common/limits.h
// and abandoned at the first byte that breaks one, or past maxReplyBytes; the replies held at
// once are bounded together by the same limit. The registry lock is never held during the
// request.
class HttpHostSync : public HostSync, public HostExchange {
 public:
  struct Options {
    uint16_t port = protocol::kApiPort;
    std::chrono::milliseconds connectTimeout = kSyncConnectTimeout;
    std::chrono::milliseconds progressTimeout = kSyncProgressTimeout;
    std::chrono::milliseconds totalTimeout = kSyncTotalTimeout;
    size_t maxReplyBytes = common::kMaxSyncBodyBytes;
  };
  // `state` must outlive this object.
  HttpHostSync(common::ProcessState& state, HeaderSigner signer, Options options);
  HttpHostSync(common::ProcessState& state, HeaderSigner signer)
      : HttpHostSync(state, std::move(signer), Options{}) {}
  // Ends the exchanges in flight (their `done` runs with an error) before it returns.
  ~HttpHostSync() override;

  base::Result<HostSummary> SyncNewHost(const std::string& ip) override;
  void ExchangeWith(const std::string& ip, Done done) override;

  // Bytes of replies held at this moment (tests).
  size_t HeldReplyBytes() const;

 private:
  class ReplySink;
  // Files a complete reply: on the client's I/O thread for a small one, on a thread of its own
  // for a large one (see Filing).
  base::Result<HostSummary> Store(const std::string& ip, base::Result<http::ClientReply> reply,
                                  const ReplySink& sink, const std::string& hostIp);

  common::ProcessState& state_;
  const HeaderSigner signer_;
  const Options options_;
  // Reply bytes held by all exchanges together; shared with their sinks.
  const std::shared_ptr<std::atomic<size_t>> held_ = std::make_shared<std::atomic<size_t>>(0);
  // Large replies being parsed and filed; joined once the client has stopped.
  base::ThreadSet filers_;
  http::Client client_;  // last: stopped first, while everything its handlers use exists
};

// The receiving side: one call per received datagram, from the node's handler threads, any
// number at once. Its collaborators must outlive it.
class MessageHandler {
 public:
  struct Options {
    JoinScheduler::Options joins;
    // A host that is not in the registry but sends a share, a withdrawal or a rename is asked
    // for its record (its join was missed), at most once per this interval per address.
    std::chrono::milliseconds lookupInterval = std::chrono::seconds(10);
  };

  // Datagrams from one of state's own addresses are this host's own.
  MessageHandler(common::ProcessState& state, Decoder decoder, HostExchange& exchange,
                 Options options);
  MessageHandler(common::ProcessState& state, Decoder decoder, HostExchange& exchange)
      : MessageHandler(state, std::move(decoder), exchange, Options{}) {}
  // Waits for running exchanges; waiting ones are dropped.
  ~MessageHandler();

  // Drops, silently: own datagrams (from one of state's own addresses), everything
  // before Init has set a nickname, datagrams that do not decode, unknown kinds. Freshness is
  // judged against `arrivedAt` (Unix seconds), the moment the datagram was received. A join
  // hands its sender to the join scheduler and returns at once.
  void unPacket(const std::string& ip, std::span<const uint8_t> datagram, int64_t arrivedAt);
  // The same, judged against the decoder's clock now.
  void unPacket(const std::string& ip, std::span<const uint8_t> datagram);

  // Waits until no exchange waits or runs (tests).
  void WaitIdle() { joins_.WaitIdle(); }

 private:
  void handle(const std::string& ip, DecodeResult decoded);
  // Asks the scheduler for an exchange with `ip`; its outcome is logged or announced
  // ("HostJoinGroup").
  void exchange(const std::string& ip);
  // Starts the exchange the scheduler chose.
  void startExchange(const std::string& ip, JoinScheduler::Done done);
  // A packet from `ip`, which the registry does not list: asks for its record, rate-limited.
  void lookUp(const std::string& ip);
  void hostLeft(const std::string& ip);
  void shareAdded(common::Share share);
  void shareRemoved(const std::string& ip, int64_t shareId);
  void nickChanged(const std::string& ip, std::string nick);

  common::ProcessState& state_;
  const Decoder decoder_;
  HostExchange& exchange_;
  const Options options_;

  base::Mutex lookupMutex_;
  // When each unknown address was last asked for its record; expired entries are pruned.
  std::map<std::string, std::chrono::steady_clock::time_point> lastLookup_ GUARDED_BY(lookupMutex_);

  JoinScheduler joins_;  // last: stopped first, while everything its exchanges use exists
};

}  // namespace lanNet
