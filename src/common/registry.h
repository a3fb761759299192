// The host registry: the in-memory picture of the network. Every host this program knows, this
// one included, with its display name and its shares in the order they became known. Lives for
// the whole process and is never stored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "common/limits.h"
#include "common/records.h"
#include "common/records_json.h"

namespace common {

// Error text of every operation that names an address the registry has no entry for; its
// kind is kNotFound, which is what callers ask.
inline constexpr std::string_view kIpNotFound = "ip不存在";

class netShare {
 public:
  // `othersBytes`: the byte budget of every other host's record together (tests pass a small
  // one so that filling it stays quick under sanitizers).
  explicit netShare(size_t othersBytes = kMaxRegistryBytes) : othersBytes_(othersBytes) {}
  netShare(const netShare&) = delete;
  netShare& operator=(const netShare&) = delete;

  // Every operation below takes the registry's lock once for its whole run and does no I/O,
  // store call or event emission while holding it: callers get copies (or the few values they
  // need) and act on them afterwards. The lock is private, so no caller can hold it across
  // anything else; an operation called while another runs on the same thread cannot happen.

  // The first share of host `ip` with this id. No entry for `ip`: empty Share and kIpNotFound.
  // Known host without such a share: empty Share (ShareId 0) and no error.
  base::Result<Share> Get(int64_t shareId, const std::string& ip) const;
  // The first share over all hosts whose Title equals `title` exactly and whose Size equals
  // `size`; an empty Share when none does. Hosts are visited in no promised order.
  Share GetSame(const std::string& title, int64_t size) const;
  // Removes the first share of host `ip` with this id, keeping the others in order. An unknown
  // id changes nothing; an unknown host is kIpNotFound.
  base::Error Del(int64_t shareId, const std::string& ip);
  // Removes every share of host `ip` whose id is in `ids`, keeping the others in order.
  base::Error DelIds(const std::vector<int64_t>& ids, const std::string& ip);
  // The shares of host `ip` (of every host when `ip` is empty, hosts in no promised order) whose
  // id is in `ids`, in registry order; a share whose id occurs n times in `ids` occurs n times.
  // A non-empty unknown `ip` is kIpNotFound.
  base::Result<std::vector<Share>> GetIds(const std::vector<int64_t>& ids,
                                          const std::string& ip) const;
  // Host search by display name and address. A text that is empty after trimming white space
  // gives every host with Sim 1, unsorted. Otherwise Sim is the score of the lower-cased nick
  // against the lower-cased (untrimmed) text, search text first; the result holds first the
  // hosts where each word of the text occurs in the nick or the address (WordSearch), then the
  // others whose Sim >= 0.7, each group sorted by Sim ascending (best last).
  std::vector<HostList> LikeNick(const std::string& searchText) const;
  // One separate map per host: "host" = address, "nick", "fileCount" = share count in decimal.
  // A non-empty `nick` lists only the hosts whose Nick equals it exactly.
  std::vector<std::map<std::string, std::string>> GetHostList(const std::string& nick) const;

  // Stores a record received from the peer at `ip` as that host's entry, replacing any earlier
  // one: the record's ip fields are set to `ip` (a record cannot place itself or its shares
  // under another address), its share list is cut to its real size, and its text as peers
  // see it is made before the lock is taken. Then the registry is brought back within its
  // bounds, never dropping `ownIp`: past kMaxHosts hosts the one heard from least recently
  // goes; past kMaxRegistryBytes the largest records go (least recently heard first among
  // equals), which may be this one. Returns the record's summary values (nick, share count)
  // and whether it is still held.
  struct Stored {
    std::string nick;
    size_t shareCount = 0;
    bool kept = false;
  };
  Stored PutHost(const std::string& ip, HostData host, const std::string& ownIp);
  // A share announced by host `share.Ip`: replaces the listed share with the same id, else is
  // appended unless the host already lists kMaxSharesPerHost shares. Unknown host: nullopt,
  // nothing changes. Otherwise the host's nick and share count afterwards, and whether the
  // share was taken. A registry past kMaxRegistryBytes afterwards drops records as PutHost
  // does (never `ownIp`); when that drops the announcing host, the share counts as not taken.
  struct Announced {
    std::string nick;
    size_t shareCount = 0;
    bool taken = false;
  };
  std::optional<Announced> AddShare(const Share& share, const std::string& ownIp = "");
  // Marks host `ip` as heard from now (for the choice of PutHost's drop); unknown: nothing.
  void Touch(const std::string& ip);

  // Stores `host` as it is under host.Ip, replacing any earlier entry, and marks it as heard
  // from now. Meant for this host's own entry (built from the store at start-up): no address
  // rewriting and no host cap.
  void SetHost(HostData host);
  // Forgets host `ip` (it left the group); unknown: nothing.
  void DelHost(const std::string& ip);
  // Whether host `ip` has an entry.
  bool HasHost(const std::string& ip) const;
  // A copy of host `ip`'s entry; nullopt when there is none.
  std::optional<HostData> GetHost(const std::string& ip) const;
  // A copy of host `ip`'s shares in registry order; nullopt when there is no entry.
  std::optional<std::vector<Share>> GetShares(const std::string& ip) const;
  // How many shares host `ip` lists; 0 when there is no entry.
  size_t ShareCount(const std::string& ip) const;
  // The shares of every host except `exceptIp` for which `keep` is true, host after host in
  // no promised order. `keep` runs under the lock: it must only look at the share.
  std::vector<Share> OtherHostsShares(const std::string& exceptIp,
                                      const std::function<bool(const Share&)>& keep) const;
  // The Ext of every share of host `ip` (of every host when `ip` is empty), repeats included;
  // empty for a non-empty unknown `ip`.
  std::vector<std::string> GetExts(const std::string& ip) const;

  // A file this host starts sharing: appended to host `share.Ip` unless that host already
  // lists a share with the same LocalPath (another add of the same path ran meanwhile) or
  // already lists kMaxSharesPerHost shares (peers refuse a record with more).
  enum class Added { kNoHost, kAlreadyListed, kFull, kAdded };
  Added AddLocalShare(const Share& share);
  // Sets the ExpireTime of host `ip`'s first share with this id; false when there is none.
  bool SetExpireTime(const std::string& ip, int64_t shareId, int64_t expireTime);
  // Sets host `ip`'s display name and marks it as heard from now. Tells whether there was an
  // entry and whether its name was another one before.
  enum class Renamed { kNoHost, kSame, kChanged };
  Renamed SetNick(const std::string& ip, const std::string& nick);

  // A deep copy of every entry, taken under the lock.
  HostMap Snapshot() const;
  // Every host's record as peers and phones are served it (common::PeerJsonText), by address.
  // The texts are shared with the registry, not copied: each is made once per change of its
  // record (by PutHost before the lock, or here for a record changed in place since).
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> PeerTexts() const;
  // Bytes the records of every host but `ownIp` count toward the budget (kMaxRegistryBytes unless
  // given).
  size_t HeldBytes(const std::string& ownIp) const;
  // The registry's JSON form {"host": {...}}: copied under the lock, serialised after it.
  nlohmann::ordered_json ToJson() const;

 private:
  // One host: its record, the record's text as peers see it, and what both count.
  struct Entry {
    HostData host;
    // Null after the record changed in place, until PeerTexts makes it again.
    std::shared_ptr<const std::string> peerText;
    size_t bytes = 0;  // the record's fields and its text, as counted in totalBytes_
  };
  using Dropped = std::vector<std::shared_ptr<Entry>>;  // freed by the caller after the lock

  // The entry of `ip`, or nullptr.
  const HostData* FindLocked(const std::string& ip) const REQUIRES(mu_);
  HostData* FindLocked(const std::string& ip) REQUIRES(mu_);
  // After a change in place of host `ip`'s record: its text goes and its bytes are counted
  // again.
  void ChangedLocked(const std::string& ip) REQUIRES(mu_);
  void CountLocked(Entry& entry) REQUIRES(mu_);

  // Drops least recently heard hosts down to kMaxHosts, then the largest records until the
  // others' bytes are within kMaxRegistryBytes; never `ownIp`.
  void TrimLocked(const std::string& ownIp, Dropped& dropped) REQUIRES(mu_);
  void EraseLocked(std::map<std::string, std::shared_ptr<Entry>>::iterator it, Dropped& dropped)
      REQUIRES(mu_);

  // When host `ip` was last heard from; 0 (the oldest) when that is not known.
  uint64_t HeardAtLocked(const std::string& ip) const REQUIRES(mu_) {
    auto heard = heard_.find(ip);
    return heard == heard_.end() ? 0 : heard->second;
  }
  // Marks host `ip` as heard from now.
  void HeardLocked(const std::string& ip) REQUIRES(mu_) { heard_[ip] = ++heardClock_; }
  // Files `entry` (its bytes counted) under `ip` as just heard from; the entry it replaced
  // goes to `dropped`.
  void ReplaceLocked(const std::string& ip, std::shared_ptr<Entry> entry, Dropped& dropped)
      REQUIRES(mu_);

  mutable base::Mutex mu_;  // guards hosts_, every Entry reachable from it, heard_, totalBytes_
  // Key: the host's address in dotted text, equal to the HostData's Ip. Entries are never
  // null; they are shared pointers so that a replaced record is freed after the lock.
  std::map<std::string, std::shared_ptr<Entry>> hosts_ GUARDED_BY(mu_);
  // The sum of every entry's bytes.
  mutable size_t totalBytes_ GUARDED_BY(mu_) = 0;  // PeerTexts counts the texts it makes
  // When each host was last stored or heard from, as a counter that only grows. A host that
  // is missing here counts as the oldest.
  std::map<std::string, uint64_t> heard_ GUARDED_BY(mu_);
  uint64_t heardClock_ GUARDED_BY(mu_) = 0;
  const size_t othersBytes_;
};

}  // namespace common
