// What the multicast messages mean. The senders turn this host's changes (a new share, a
// removed share, a new nickname) into datagrams; the receiver turns other peers' datagrams into
// changes of the host registry and events for the page; a join is answered by exchanging full
// host records over HTTP.
//
// No sockets here: datagrams leave through DatagramSender (the multicast node in the program, a
// recorder in tests) and arrive as bytes with the sender's address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_state.h"
#include "common/records.h"
#include "common/result.h"
#include "lanNet/packet.h"

namespace lanNet {

// Peer HTTP service port, where "/share/sync" lives.
inline constexpr uint16_t kHttpPort = 35286;
// Whole-exchange limit of a host synchronisation, in nanoseconds.
inline constexpr int64_t kSyncTimeoutNs = 5'000'000'000;

// Event names sent to the page.
inline constexpr std::string_view kEventHostJoinGroup = "HostJoinGroup";
inline constexpr std::string_view kEventHostLeaveGroup = "HostLeaveGroup";
inline constexpr std::string_view kEventNewShare = "NewShare";
inline constexpr std::string_view kEventNewShareCount = "NewShareCount";
inline constexpr std::string_view kEventDelShare = "DelShare";
inline constexpr std::string_view kEventEditHostName = "EditHostName";

// Log texts; the error's text follows directly.
inline constexpr std::string_view kLogSyncFailed = "同步数据错误";
inline constexpr std::string_view kLogDelShareFailed = "删除共享文件缓存失败：";

// The refusal of SyncNewHost before Init has installed this host in the registry: there is no
// own record to offer the peer.
inline constexpr std::string_view kNoOwnHostError = "本机信息尚未初始化";

// {"ip", "nick", "shareCount" (decimal)}: a host's summary as the page's host events carry it.
using HostSummary = std::map<std::string, std::string>;
nlohmann::ordered_json HostSummaryJson(const HostSummary& summary);

// Sends one whole datagram to the group out of every usable adapter.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual common::Error SendUdp4Multicast(std::span<const uint8_t> datagram) = 0;
};

// The announcements. Each stamps a fresh header with `encoder`'s clock; an encoder error
// (title or nickname of 1440 bytes or more: "数据包内容超过限制") sends nothing and is returned,
// as is the send's error.
common::Error SendJoinGroup(const Encoder& encoder, DatagramSender& sender);
common::Error SendLeaveGroup(const Encoder& encoder, DatagramSender& sender);
common::Error SendNewShare(const Encoder& encoder, DatagramSender& sender,
                           const common::Share& share);
common::Error SendDelShare(const Encoder& encoder, DatagramSender& sender, int64_t shareId);
common::Error SendEditHostName(const Encoder& encoder, DatagramSender& sender,
                               std::string_view nick);

// Exchanges host records with one peer. Called from handler threads and from page commands;
// implementations are thread-safe and may block for their time limit.
class HostSync {
 public:
  virtual ~HostSync() = default;
  virtual common::Result<HostSummary> SyncNewHost(const std::string& ip) = 0;
};

// The two signing headers of a request to a peer ("sign", "kivra-client-time"), stamped at the
// moment of the call. The peer HTTP service provides them; lanNet only forwards them.
using HeaderSigner = std::function<std::map<std::string, std::string>()>;

// HostSync over HTTP: POSTs this host's own record (taken from the registry under its lock,
// under the key state.HostIp()) to http://<ip>:<port>/share/sync, stores the record the peer
// answers with under `ip` (the address called, whatever the record names), replacing any older
// entry. The registry lock is never held during the request.
class HttpHostSync : public HostSync {
 public:
  struct Options {
    uint16_t port = kHttpPort;
    int64_t timeoutNs = kSyncTimeoutNs;
  };
  // `state` must outlive this object.
  HttpHostSync(common::ProcessState& state, HeaderSigner signer, Options options);
  HttpHostSync(common::ProcessState& state, HeaderSigner signer)
      : HttpHostSync(state, std::move(signer), Options{}) {}

  common::Result<HostSummary> SyncNewHost(const std::string& ip) override;

 private:
  common::ProcessState& state_;
  const HeaderSigner signer_;
  const Options options_;
};

// The receiving side: one call per received datagram, from the node's handler threads, any
// number at once. Stateless apart from its collaborators, which must outlive it.
class MessageHandler {
 public:
  // `localIps`: this host's adapter addresses; datagrams from them are this host's own.
  MessageHandler(common::ProcessState& state, std::vector<std::string> localIps, Decoder decoder,
                 HostSync& sync);

  // Drops, silently: own datagrams (from a local address or from state.HostIp()), everything
  // before Init has set a nickname, datagrams that do not decode, unknown kinds.
  void unPacket(const std::string& ip, std::span<const uint8_t> datagram);

 private:
  void hostJoined(const std::string& ip);
  void hostLeft(const std::string& ip);
  void shareAdded(common::Share share);
  void shareRemoved(const std::string& ip, int64_t shareId);
  void nickChanged(const std::string& ip, std::string nick);

  common::ProcessState& state_;
  const std::vector<std::string> localIps_;
  const Decoder decoder_;
  HostSync& sync_;
};

}  // namespace lanNet
