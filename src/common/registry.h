// The host registry: the in-memory picture of the network. Every host this program knows, this
// one included, with its display name and its shares in the order they became known. Lives for
// the whole process and is never stored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/limits.h"
#include "common/records.h"
#include "common/records_json.h"
#include "base/result.h"

namespace common {

// Error of every operation that names an address the registry has no entry for.
inline constexpr std::string_view kIpNotFound = "ip不存在";

class netShare {
 public:
  netShare() = default;
  netShare(const netShare&) = delete;
  netShare& operator=(const netShare&) = delete;

  // The registry lock: a plain, non-reentrant mutex. Code that reads or changes Host or any
  // HostData reachable from it holds the lock for the whole compound step (look up an entry and
  // append a share, replace an entry, ...), and never across network I/O, a store call, a dialog
  // or an event emission: copy what is needed under the lock and act after releasing it.
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }  // true when the lock was taken
  void Unlock() { mu_.unlock(); }
  // The same, so that std::lock_guard / std::unique_lock / std::scoped_lock work on a netShare.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

  // The operations below take the lock themselves for their whole run: calling one of them
  // while holding the lock deadlocks. An entry whose pointer is null counts as no entry.

  // The first share of host `ip` with this id. No entry for `ip`: empty Share and kIpNotFound.
  // Known host without such a share: empty Share (ShareId 0) and no error.
  Result<Share> Get(int64_t shareId, const std::string& ip) const;
  // The first share over all hosts whose Title equals `title` exactly and whose Size equals
  // `size`; an empty Share when none does. Hosts are visited in no promised order. Never fails.
  Result<Share> GetSame(const std::string& title, int64_t size) const;
  // Removes the first share of host `ip` with this id, keeping the others in order. An unknown
  // id changes nothing; an unknown host is kIpNotFound.
  Error Del(int64_t shareId, const std::string& ip);
  // Removes every share of host `ip` whose id is in `ids`, keeping the others in order.
  Error DelIds(const std::vector<int64_t>& ids, const std::string& ip);
  // The shares of host `ip` (of every host when `ip` is empty, hosts in no promised order) whose
  // id is in `ids`, in registry order; a share whose id occurs n times in `ids` occurs n times.
  // A non-empty unknown `ip` is kIpNotFound.
  Result<std::vector<Share>> GetIds(const std::vector<int64_t>& ids, const std::string& ip) const;
  // Host search by display name. A text that is empty after trimming white space gives every
  // host with Sim 1, unsorted. Otherwise each host whose lower-cased nick scores >= 0.7 against
  // the lower-cased (untrimmed) text, search text first, sorted by Sim ascending (best last).
  std::vector<HostList> LikeNick(const std::string& searchText) const;
  // One separate map per host: "host" = address, "nick", "fileCount" = share count in decimal.
  // A non-empty `nick` lists only the hosts whose Nick equals it exactly.
  std::vector<std::map<std::string, std::string>> GetHostList(const std::string& nick) const;

  // Stores a record received from the peer at `ip` as that host's entry, replacing any earlier
  // one: the record's ip fields are set to `ip` (a record cannot place itself or its shares
  // under another address), its share list is cut to its real size, and when the registry
  // then holds more than kMaxHosts hosts, the one heard from least recently is dropped (never
  // `ownIp`). Returns the stored host's summary values (nick, share count).
  struct Stored {
    std::string nick;
    size_t shareCount = 0;
  };
  Stored PutHost(const std::string& ip, HostData host, const std::string& ownIp);
  // A share announced by host `share.Ip`: replaces the listed share with the same id, else is
  // appended unless the host already lists kMaxSharesPerHost shares. Unknown host: nullopt,
  // nothing changes. Otherwise the host's nick and share count afterwards, and whether the
  // share was taken.
  struct Announced {
    std::string nick;
    size_t shareCount = 0;
    bool taken = false;
  };
  std::optional<Announced> AddShare(const Share& share);
  // Marks host `ip` as heard from now (for the choice of PutHost's drop); unknown: nothing.
  void Touch(const std::string& ip);

  // A deep copy of every entry, taken under the lock.
  HostMap Snapshot() const;
  // The registry's JSON form {"host": {...}}: copied under the lock, serialised after it.
  nlohmann::ordered_json ToJson() const;

  // Guarded by the lock (the map itself and every HostData it points to). Key: the host's
  // address in dotted text, equal to the HostData's Ip.
  std::map<std::string, std::shared_ptr<HostData>> Host;

 private:
  // The entry of `ip`, or nullptr. Requires the lock.
  const HostData* FindLocked(const std::string& ip) const;
  HostData* FindLocked(const std::string& ip);

  // Requires the lock. Drops least recently heard hosts (never `ownIp`) down to kMaxHosts.
  void TrimLocked(const std::string& ownIp);

  mutable std::mutex mu_;  // guards Host, every HostData reachable from it, and heard_
  // When each host was last stored or heard from, as a counter that only grows. A host that
  // is missing here (written into Host directly) counts as the oldest.
  std::map<std::string, uint64_t> heard_;
  uint64_t heardClock_ = 0;
};

}  // namespace common
