/*
 * Keeps the hosts heard on the network, keyed by address, each as an Entry that holds the record,
 * its cached peer JSON text and its counted bytes; totalBytes_ is kept equal to the sum of every
 * entry's bytes. Every public method takes mu_ and works through the *Locked helpers, which assume
 * it is held. An edit in place drops the cached text via ChangedLocked, and PeerTexts rebuilds it
 * on the next call. PutHost and AddShare then trim by host count and by bytes, always sparing
 * ownIp. Removed entries go into a Dropped list declared before the lock, so they are destroyed
 * after it is released.
 */
#include "common/registry.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "common/matching.h"
#include "common/peer_view.h"

namespace common {
namespace {

// Linear scan, so DelIds costs shares times ids.
bool Contains(const std::vector<int64_t>& ids, int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// What a record's fields take in memory, near enough: the strings' bytes and each share's
// fixed part.
size_t RecordBytes(const HostData& host) {
  size_t bytes = sizeof(HostData) + host.Nick.size() + host.Ip.size();
  for (const Share& share : host.Share)
    bytes += sizeof(Share) + share.Title.size() + share.LocalPath.size() + share.Ext.size() +
             share.Ip.size();
  return bytes;
}

// The fewest bytes the record's text as peers see it can take: every string it carries, as it
// is (escapes and replaced bytes only lengthen it).
size_t PeerTextFloor(const HostData& host) {
  // LocalPath is left out here though RecordBytes counts it, because it is not among the strings
  // the peer text carries.
  size_t bytes = host.Nick.size() + host.Ip.size();
  for (const Share& share : host.Share)
    bytes += share.Title.size() + share.Ext.size() + share.Ip.size();
  return bytes;
}

// Appends the shares of `host` whose id is in `ids`, once per occurrence of the id.
void AppendByIds(const HostData& host, const std::vector<int64_t>& ids, std::vector<Share>& out) {
  // Results follow the host's share order; an id listed twice yields the share twice.
  for (const Share& share : host.Share)
    for (int64_t id : ids)
      if (share.ShareId == id) out.push_back(share);
}

}  // namespace

// The pointer is valid only while mu_ stays held, since the entry can be replaced or erased.
const HostData* netShare::FindLocked(const std::string& ip) const {
  auto it = hosts_.find(ip);
  return it == hosts_.end() ? nullptr : &it->second->host;
}

HostData* netShare::FindLocked(const std::string& ip) {
  auto it = hosts_.find(ip);
  return it == hosts_.end() ? nullptr : &it->second->host;
}

// The old count is subtracted before recomputing, so totalBytes_ stays the sum of all entries;
// text bytes count only while text is cached.
void netShare::CountLocked(Entry& entry) {
  totalBytes_ -= entry.bytes;
  entry.bytes = RecordBytes(entry.host) + (entry.peerText ? entry.peerText->size() : 0);
  totalBytes_ += entry.bytes;
}

// Dropping the text makes PeerTexts rebuild it; until then the entry counts only the record. An
// unknown address is a no-op.
void netShare::ChangedLocked(const std::string& ip) {
  auto it = hosts_.find(ip);
  if (it == hosts_.end()) return;
  it->second->peerText.reset();
  CountLocked(*it->second);
}

// For a new address hosts_[ip] makes an empty slot, so nothing is subtracted; an old entry's bytes
// leave the total and the entry moves to dropped.
void netShare::ReplaceLocked(const std::string& ip, std::shared_ptr<Entry> entry,
                             Dropped& dropped) {
  HeardLocked(ip);
  totalBytes_ += entry->bytes;
  std::shared_ptr<Entry>& slot = hosts_[ip];
  if (slot) {
    totalBytes_ -= slot->bytes;
    dropped.push_back(std::move(slot));
  }
  slot = std::move(entry);
}

// Also forgets the heard time; the iterator is invalid afterwards.
void netShare::EraseLocked(std::map<std::string, std::shared_ptr<Entry>>::iterator it,
                           Dropped& dropped) {
  totalBytes_ -= it->second->bytes;
  heard_.erase(it->first);
  dropped.push_back(std::move(it->second));
  hosts_.erase(it);
}

base::Result<Share> netShare::Get(int64_t shareId, const std::string& ip) const {
  base::MutexLock lock(mu_);
  const HostData* host = FindLocked(ip);
  if (!host) return base::Error(base::ErrorKind::kNotFound, std::string(kIpNotFound));
  // An unknown host is an error, but a known host without the id yields a zero Share, not an
  // error.
  for (const Share& share : host->Share)
    if (share.ShareId == shareId) return share;
  return Share{};
}

Share netShare::GetSame(const std::string& title, int64_t size) const {
  base::MutexLock lock(mu_);
  // The first match in address order wins.
  for (const auto& [ip, entry] : hosts_) {
    for (const Share& share : entry->host.Share)
      if (share.Title == title && share.Size == size) return share;
  }
  return Share{};
}

base::Error netShare::Del(int64_t shareId, const std::string& ip) {
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(ip);
  if (!host) return base::Error(base::ErrorKind::kNotFound, std::string(kIpNotFound));
  auto& shares = host->Share;
  auto it = std::find_if(shares.begin(), shares.end(),
                         [&](const Share& s) { return s.ShareId == shareId; });
  // Only the first share with that id is erased; a missing id is not an error, and the text is
  // kept if nothing changed.
  if (it != shares.end()) {
    shares.erase(it);
    ChangedLocked(ip);
  }
  return base::Error();
}

base::Error netShare::DelIds(const std::vector<int64_t>& ids, const std::string& ip) {
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(ip);
  if (!host) return base::Error(base::ErrorKind::kNotFound, std::string(kIpNotFound));
  // erase_if returns the count removed, so the text is reset only when something went.
  if (std::erase_if(host->Share, [&](const Share& s) { return Contains(ids, s.ShareId); }) > 0)
    ChangedLocked(ip);
  return base::Error();
}

base::Result<std::vector<Share>> netShare::GetIds(const std::vector<int64_t>& ids,
                                                  const std::string& ip) const {
  std::vector<Share> out;
  base::MutexLock lock(mu_);
  // An empty address searches every host in address order and never fails.
  if (!ip.empty()) {
    const HostData* host = FindLocked(ip);
    if (!host) return base::Error(base::ErrorKind::kNotFound, std::string(kIpNotFound));
    AppendByIds(*host, ids, out);
    return out;
  }
  for (const auto& [address, entry] : hosts_) AppendByIds(entry->host, ids, out);
  return out;
}

std::vector<HostList> netShare::LikeNick(const std::string& searchText) const {
  // Only the few fields of each host are copied under the lock; the scoring runs after it.
  std::vector<HostList> hosts;
  {
    base::MutexLock lock(mu_);
    hosts.reserve(hosts_.size());
    for (const auto& [address, entry] : hosts_)
      hosts.push_back({entry->host.Nick, entry->host.Ip,
                       static_cast<int32_t>(entry->host.Share.size()), /*Sim=*/1.0f});
  }

  const std::u32string search = DecodeUtf8(searchText);
  // all_of is true on an empty range, so empty text returns every host unscored.
  if (std::all_of(search.begin(), search.end(), IsWhiteSpace)) return hosts;

  // Word matches on the name or the address first, then names close to the whole text.
  const WordSearch words(searchText);
  const std::u32string lowerSearch = ToLowerSimple(search);
  std::vector<HostList> wordMatches;
  std::vector<HostList> fuzzyMatches;
  for (HostList& host : hosts) {
    const std::u32string nick = DecodeUtf8(host.Nick);
    host.Sim = JaroWinkler(lowerSearch, ToLowerSimple(nick));
    // A word match is kept whatever its Sim; otherwise a host needs Sim at least 0.7, e.g. 0.69
    // drops it.
    if (words.EachWordInOneOf(FoldCase(host.Nick), FoldCase(host.Ip))) {
      wordMatches.push_back(std::move(host));
    } else if (host.Sim >= 0.7f) {
      fuzzyMatches.push_back(std::move(host));
    }
  }
  // Lowest similarity first within each group; std::sort is unstable, so hosts with equal Sim come
  // in no set order. Word matches always precede fuzzy ones.
  const auto ascending = [](const HostList& a, const HostList& b) { return a.Sim < b.Sim; };
  std::sort(wordMatches.begin(), wordMatches.end(), ascending);
  std::sort(fuzzyMatches.begin(), fuzzyMatches.end(), ascending);
  wordMatches.insert(wordMatches.end(), std::make_move_iterator(fuzzyMatches.begin()),
                     std::make_move_iterator(fuzzyMatches.end()));
  return wordMatches;
}

std::vector<std::map<std::string, std::string>> netShare::GetHostList(
    const std::string& nick) const {
  std::vector<std::map<std::string, std::string>> out;
  base::MutexLock lock(mu_);
  for (const auto& [address, entry] : hosts_) {
    const HostData& host = entry->host;
    // The nick filter is an exact, case-sensitive match; empty means all hosts.
    if (!nick.empty() && host.Nick != nick) continue;
    out.push_back(
        {{"host", address}, {"nick", host.Nick}, {"fileCount", std::to_string(host.Share.size())}});
  }
  return out;
}

netShare::Stored netShare::PutHost(const std::string& ip, HostData host, const std::string& ownIp) {
  // The address the record arrived from overrides whatever the record claims, for the host and
  // each share.
  host.Ip = ip;
  for (Share& share : host.Share) share.Ip = ip;
  host.Share.shrink_to_fit();
  host.Nick.shrink_to_fit();
  // Nick and count are taken before host is moved; kept is set only on the path that files the
  // entry.
  Stored stored{host.Nick, host.Share.size()};
  Dropped dropped;  // freed after the lock is released
  // The own host skips this check. The floor stands in for text not yet built, so an oversized
  // record is refused without serialising it.
  if (ip != ownIp && RecordBytes(host) + PeerTextFloor(host) > othersBytes_) {
    // Past the whole budget on its own, text and all: never kept, so its text is never made,
    // and the host's older record is stale.
    base::MutexLock lock(mu_);
    if (auto it = hosts_.find(ip); it != hosts_.end()) EraseLocked(it, dropped);
    return stored;
  }
  auto entry = std::make_shared<Entry>();
  entry->host = std::move(host);
  // Made here, on the sender's thread: the lock is held only to file the entry.
  entry->peerText = std::make_shared<const std::string>(PeerJsonText(entry->host));
  entry->bytes = RecordBytes(entry->host) + entry->peerText->size();
  {
    base::MutexLock lock(mu_);
    ReplaceLocked(ip, std::move(entry), dropped);
    TrimLocked(ownIp, dropped);
    // False when TrimLocked evicted the new entry itself, as the largest or oldest.
    stored.kept = hosts_.count(ip) > 0;
  }
  return stored;
}

std::optional<netShare::Announced> netShare::AddShare(const Share& share,
                                                      const std::string& ownIp) {
  Dropped dropped;  // freed after the lock is released
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(share.Ip);
  if (!host) return std::nullopt;
  // The heard time is refreshed even when the share is not taken.
  HeardLocked(share.Ip);
  Announced announced;
  auto listed = std::find_if(host->Share.begin(), host->Share.end(),
                             [&](const Share& s) { return s.ShareId == share.ShareId; });
  // A known id is replaced in place even at the cap; a new id is taken only below
  // kMaxSharesPerHost.
  if (listed != host->Share.end()) {
    *listed = share;
    announced.taken = true;
  } else if (host->Share.size() < kMaxSharesPerHost) {
    host->Share.push_back(share);
    announced.taken = true;
  }
  announced.nick = host->Nick;
  announced.shareCount = host->Share.size();
  if (announced.taken) {
    ChangedLocked(share.Ip);
    TrimLocked(ownIp, dropped);
    // If trimming removed this host, an empty Announced is returned instead of stale nick and
    // count.
    if (!hosts_.count(share.Ip)) return Announced{};
  }
  return announced;
}

void netShare::Touch(const std::string& ip) {
  base::MutexLock lock(mu_);
  // Unknown addresses are not added to heard_.
  if (FindLocked(ip)) HeardLocked(ip);
}

void netShare::TrimLocked(const std::string& ownIp, Dropped& dropped) {
  // Forget the times of hosts that are gone (a leave erases the entry only).
  for (auto it = heard_.begin(); it != heard_.end();)
    it = hosts_.count(it->first) ? std::next(it) : heard_.erase(it);
  // Count cap: evicts the least recently heard host other than ownIp; stops if only the own host
  // remains.
  while (hosts_.size() > kMaxHosts) {
    auto oldest = hosts_.end();
    uint64_t oldestHeard = UINT64_MAX;
    for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
      if (it->first == ownIp) continue;
      const uint64_t when = HeardAtLocked(it->first);
      if (when < oldestHeard) {
        oldestHeard = when;
        oldest = it;
      }
    }
    if (oldest == hosts_.end()) break;
    EraseLocked(oldest, dropped);
  }
  // Largest first: many small hosts never make room for one large one.
  auto own = hosts_.find(ownIp);
  // ownBytes is taken once; the own host is never erased, so it stays right. Subtracting it cannot
  // underflow because totalBytes_ includes it.
  const size_t ownBytes = own == hosts_.end() ? 0 : own->second->bytes;
  while (totalBytes_ - ownBytes > othersBytes_) {
    auto largest = hosts_.end();
    for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
      if (it->first == ownIp) continue;
      // Ties on size evict the host heard longest ago.
      if (largest == hosts_.end() || it->second->bytes > largest->second->bytes ||
          (it->second->bytes == largest->second->bytes &&
           HeardAtLocked(it->first) < HeardAtLocked(largest->first)))
        largest = it;
    }
    if (largest == hosts_.end()) break;
    EraseLocked(largest, dropped);
  }
}

// Files the record under its own Ip with no cached text and without trimming, so it can push the
// total past the budget.
void netShare::SetHost(HostData host) {
  const std::string ip = host.Ip;
  auto entry = std::make_shared<Entry>();
  entry->host = std::move(host);
  entry->bytes = RecordBytes(entry->host);
  Dropped dropped;  // freed after the lock is released
  base::MutexLock lock(mu_);
  ReplaceLocked(ip, std::move(entry), dropped);
}

void netShare::DelHost(const std::string& ip) {
  Dropped dropped;  // freed after the lock is released
  base::MutexLock lock(mu_);
  auto it = hosts_.find(ip);
  // An unknown address is a no-op.
  if (it == hosts_.end()) return;
  EraseLocked(it, dropped);
}

bool netShare::HasHost(const std::string& ip) const {
  base::MutexLock lock(mu_);
  return FindLocked(ip) != nullptr;
}

std::optional<HostData> netShare::GetHost(const std::string& ip) const {
  base::MutexLock lock(mu_);
  const HostData* host = FindLocked(ip);
  if (!host) return std::nullopt;
  // Returns a copy, so callers hold no reference into the registry.
  return *host;
}

std::optional<std::vector<Share>> netShare::GetShares(const std::string& ip) const {
  base::MutexLock lock(mu_);
  const HostData* host = FindLocked(ip);
  if (!host) return std::nullopt;
  return host->Share;
}

size_t netShare::ShareCount(const std::string& ip) const {
  base::MutexLock lock(mu_);
  const HostData* host = FindLocked(ip);
  return host ? host->Share.size() : 0;
}

std::vector<Share> netShare::OtherHostsShares(const std::string& exceptIp,
                                              const std::function<bool(const Share&)>& keep) const {
  std::vector<Share> shares;
  base::MutexLock lock(mu_);
  for (const auto& [address, entry] : hosts_) {
    if (address == exceptIp) continue;
    for (const Share& share : entry->host.Share)
      if (keep(share)) shares.push_back(share);
  }
  return shares;
}

std::vector<std::string> netShare::GetExts(const std::string& ip) const {
  std::vector<std::string> exts;
  auto collect = [&](const HostData& host) {
    // One extension per share, duplicates kept; an unknown address gives an empty list, not an
    // error.
    for (const Share& share : host.Share) exts.push_back(share.Ext);
  };
  base::MutexLock lock(mu_);
  if (!ip.empty()) {
    if (const HostData* host = FindLocked(ip)) collect(*host);
    return exts;
  }
  for (const auto& [address, entry] : hosts_) collect(entry->host);
  return exts;
}

netShare::Added netShare::AddLocalShare(const Share& share) {
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(share.Ip);
  if (!host) return Added::kNoHost;
  // Duplicates are judged by LocalPath, not ShareId; no trim runs and the heard time is not
  // touched.
  const bool listed = std::any_of(host->Share.begin(), host->Share.end(),
                                  [&](const Share& s) { return s.LocalPath == share.LocalPath; });
  if (listed) return Added::kAlreadyListed;
  if (host->Share.size() >= kMaxSharesPerHost) return Added::kFull;
  host->Share.push_back(share);
  ChangedLocked(share.Ip);
  return Added::kAdded;
}

bool netShare::SetExpireTime(const std::string& ip, int64_t shareId, int64_t expireTime) {
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(ip);
  if (!host) return false;
  for (Share& share : host->Share) {
    // Only the first share with the id is changed.
    if (share.ShareId == shareId) {
      share.ExpireTime = expireTime;
      ChangedLocked(ip);
      return true;
    }
  }
  return false;
}

netShare::Renamed netShare::SetNick(const std::string& ip, const std::string& nick) {
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(ip);
  if (!host) return Renamed::kNoHost;
  // The heard time is refreshed even when the nick is unchanged.
  HeardLocked(ip);
  if (host->Nick == nick) return Renamed::kSame;
  host->Nick = nick;
  ChangedLocked(ip);
  return Renamed::kChanged;
}

HostMap netShare::Snapshot() const {
  HostMap copy;
  base::MutexLock lock(mu_);
  // Copies records only, never the cached text.
  for (const auto& [address, entry] : hosts_) copy.emplace(address, entry->host);
  return copy;
}

std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> netShare::PeerTexts()
    const {
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> texts;
  base::MutexLock lock(mu_);
  texts.reserve(hosts_.size());
  // Text made here is added to the counts but no trim runs, so the total may exceed the budget
  // until the next PutHost or AddShare.
  for (const auto& [address, entry] : hosts_) {
    // Records changed in place since their text was made; each is made once per change.
    if (!entry->peerText) {
      entry->peerText = std::make_shared<const std::string>(PeerJsonText(entry->host));
      totalBytes_ += entry->peerText->size();
      entry->bytes += entry->peerText->size();
    }
    // The shared pointer keeps the text alive after its entry is replaced or erased.
    texts.emplace_back(address, entry->peerText);
  }
  return texts;
}

size_t netShare::HeldBytes(const std::string& ownIp) const {
  base::MutexLock lock(mu_);
  auto own = hosts_.find(ownIp);
  // The own host is excluded, matching the budget TrimLocked enforces.
  return totalBytes_ - (own == hosts_.end() ? 0 : own->second->bytes);
}

nlohmann::ordered_json netShare::ToJson() const {
  // Built from a snapshot, so serialisation happens outside the lock.
  return HostMapToJson(Snapshot());
}

}  // namespace common
