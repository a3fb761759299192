// The page's commands about hosts: the host list, remote shares, synchronising, renaming and this
// host's own address, name and signing values.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "base/result.h"
#include "common/records.h"

namespace app {

class App;

// Error texts the page shows.
inline constexpr std::string_view kEmptyHostName = "电脑名称不能为空。";
inline constexpr std::string_view kNoLocalHost = "未找到本地数据缓存。";
// A name longer than common::kMaxNickBytes: no rename datagram could carry it, and every peer
// would refuse this host's whole record over it.
inline constexpr std::string_view kHostNameTooLong = "数据包内容超过限制";
// A typed address that is not a dotted IPv4 address: it would become part of a request URL and
// a registry key, so it is refused before anything is sent.
inline constexpr std::string_view kBadHostAddress = "IP地址格式不正确。";
// Hosts added by address that are kept; adding one more forgets the oldest.
inline constexpr size_t kMaxRememberedHosts = 256;
// This host has no address on the LAN that a phone could open (no network, or only loopback).
inline constexpr std::string_view kNoPhoneAddress = "未获取到本机局域网IP地址，手机无法打开链接。";
// The program was built without a way to reach peers (tests, or a failed network start).
inline constexpr std::string_view kNoHostSync = "无法连接其他主机。";

// Log texts; the error's text follows directly.
inline constexpr std::string_view kLogHostSyncFailed = "同步主机信息错误：";
inline constexpr std::string_view kLogRememberFailed = "保存主机地址失败：";
inline constexpr std::string_view kLogRenameStoreFailed = "发送修改主机名称通知失败：";

// The link a phone opens to reach the phone page of the host at `ip`, carrying the signing
// values `sign` ({"sign", "kivra-client-time"}, as GetHttpSign gives them):
// "http://IP:35287/#/mobileShare?sign=…&time=…", values percent-encoded.
std::string PhoneLink(std::string_view ip, const std::map<std::string, std::string>& sign);

// True for an address a phone on the LAN could reach: dotted IPv4, neither loopback nor the
// unspecified 0.0.0.0.
bool IsPhoneReachable(std::string_view ip);

// True for canonical dotted IPv4 text ("10.0.0.7"): four decimal parts 0-255 without leading
// zeros, signs or spaces.
bool IsDottedIpv4(std::string_view text);

// Every command may run on several bridge threads at once. The App must outlive this object.
class HostCommands {
 public:
  // `joinPause`: how long SyncHost waits after the join message so that the answers can arrive
  // before the page reads the host list again.
  explicit HostCommands(App& app,
                        std::chrono::milliseconds joinPause = std::chrono::milliseconds(1000))
      : app_(app), joinPause_(joinPause) {}

  // Makes each command callable as window.go.main.App.<Name>.
  void Register(CommandRegistry& bridge);

  // The commands, with the page's arguments already typed.

  // Every known host (this one included) whose nick resembles `searchText`, or all of them for
  // a blank text; one {"ip", "nick", "shareCount"} map per host.
  std::vector<std::map<std::string, std::string>> GetHostList(const std::string& searchText) const;
  // One page of the shares of every other host, each with the state of its latest download here.
  // A negative size or index, or a start past the end, gives an empty page with the full Total.
  common::DownLoadHistoryList GetHostShareList(const std::string& title,
                                               const std::vector<std::string>& exts,
                                               int64_t pageSize, int64_t pageIndex) const;
  // Sends the join message, so every peer sends its record again; returns after the pause.
  base::Error SyncHost() const;
  // Exchanges host records with the host at `ip` and tells the page ("HostJoinGroup").
  base::Error SyncHostShare(const std::string& ip) const;
  // The user adds a host by its address: SyncHostShare, and a host that answered is remembered
  // (another subnet, a VPN: no announcement reaches it), so that Init synchronises it again at
  // every start until it is forgotten.
  base::Error AddHost(const std::string& ip) const;
  // The remembered hosts' addresses, oldest first.
  std::vector<std::string> GetRememberedHosts() const;
  // Stops remembering `ip`; a host that is listed goes from the list too ("HostLeaveGroup"),
  // until it is heard of again. Forgetting an address that is not remembered is not an error.
  base::Error ForgetHost(const std::string& ip) const;
  // Starts a synchronisation with each remembered host, without waiting for them: each that
  // answers is told to the page as SyncHostShare does. Called by Init.
  void SyncRememberedHosts() const;
  // Renames this host: registry, profile, store, then the group. A name over
  // common::kMaxNickBytes is refused (kInvalid) before anything changes.
  base::Error EditHostName(const std::string& name) const;
  // {"nick", "ip", "shareCount"} of this host; "0" shares before Init has registered it.
  std::map<std::string, std::string> GetLocalInfo() const;
  std::string GetLocalIp() const;
  // {"sign", "kivra-client-time"} stamped now with the configured signing key.
  std::map<std::string, std::string> GetHttpSign() const;
  // The link of this host's phone page (PhoneLink), signed now: the one the desktop page's QR
  // code and `velmo phone` show. kUnreachable when this host has no address phones can reach.
  base::Result<std::string> GetPhoneLink() const;
  // One phone link per address phones can reach this host at, each with its adapter's name,
  // all signed now: [{"adapter", "ip", "link"}], the entry of hostIp first, the others in the
  // order of the adapters. Without adapter addresses (none known yet) hostIp alone, with
  // adapter "". kUnreachable when there is no address phones can reach.
  base::Result<nlohmann::ordered_json> GetPhoneLinks() const;

 private:
  void Remember(const std::string& ip) const;

  App& app_;
  const std::chrono::milliseconds joinPause_;
};

}  // namespace app
