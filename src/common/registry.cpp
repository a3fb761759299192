#include "common/registry.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "common/matching.h"

namespace common {
namespace {

// Unicode White_Space, the set a search text is trimmed of before deciding it is empty.
bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

bool Contains(const std::vector<int64_t>& ids, int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Appends the shares of `host` whose id is in `ids`, once per occurrence of the id.
void AppendByIds(const HostData& host, const std::vector<int64_t>& ids, std::vector<Share>& out) {
  for (const Share& share : host.Share)
    for (int64_t id : ids)
      if (share.ShareId == id) out.push_back(share);
}

}  // namespace

const HostData* netShare::FindLocked(const std::string& ip) const {
  auto it = hosts_.find(ip);
  return it == hosts_.end() ? nullptr : it->second.get();
}

HostData* netShare::FindLocked(const std::string& ip) {
  auto it = hosts_.find(ip);
  return it == hosts_.end() ? nullptr : it->second.get();
}

base::Result<Share> netShare::Get(int64_t shareId, const std::string& ip) const {
  base::MutexLock lock(mu_);
  const HostData* host = FindLocked(ip);
  if (!host) return base::Error(std::string(kIpNotFound));
  for (const Share& share : host->Share)
    if (share.ShareId == shareId) return share;
  return Share{};
}

base::Result<Share> netShare::GetSame(const std::string& title, int64_t size) const {
  base::MutexLock lock(mu_);
  for (const auto& [ip, host] : hosts_) {
    for (const Share& share : host->Share)
      if (share.Title == title && share.Size == size) return share;
  }
  return Share{};
}

base::Error netShare::Del(int64_t shareId, const std::string& ip) {
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(ip);
  if (!host) return base::Error(std::string(kIpNotFound));
  auto& shares = host->Share;
  auto it = std::find_if(shares.begin(), shares.end(),
                         [&](const Share& s) { return s.ShareId == shareId; });
  if (it != shares.end()) shares.erase(it);
  return base::Error();
}

base::Error netShare::DelIds(const std::vector<int64_t>& ids, const std::string& ip) {
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(ip);
  if (!host) return base::Error(std::string(kIpNotFound));
  std::erase_if(host->Share, [&](const Share& s) { return Contains(ids, s.ShareId); });
  return base::Error();
}

base::Result<std::vector<Share>> netShare::GetIds(const std::vector<int64_t>& ids,
                                                  const std::string& ip) const {
  std::vector<Share> out;
  base::MutexLock lock(mu_);
  if (!ip.empty()) {
    const HostData* host = FindLocked(ip);
    if (!host) return base::Error(std::string(kIpNotFound));
    AppendByIds(*host, ids, out);
    return out;
  }
  for (const auto& [address, host] : hosts_) AppendByIds(*host, ids, out);
  return out;
}

std::vector<HostList> netShare::LikeNick(const std::string& searchText) const {
  // Only the few fields of each host are copied under the lock; the scoring runs after it.
  std::vector<HostList> hosts;
  {
    base::MutexLock lock(mu_);
    hosts.reserve(hosts_.size());
    for (const auto& [address, host] : hosts_)
      hosts.push_back(
          {host->Nick, host->Ip, static_cast<int32_t>(host->Share.size()), /*Sim=*/1.0f});
  }

  const std::u32string search = DecodeUtf8(searchText);
  if (std::all_of(search.begin(), search.end(), IsWhiteSpace)) return hosts;

  const std::u32string lowerSearch = ToLowerSimple(search);
  std::vector<HostList> matches;
  for (HostList& host : hosts) {
    host.Sim = JaroWinkler(lowerSearch, ToLowerSimple(DecodeUtf8(host.Nick)));
    if (host.Sim >= 0.7f) matches.push_back(std::move(host));
  }
  std::sort(matches.begin(), matches.end(),
            [](const HostList& a, const HostList& b) { return a.Sim < b.Sim; });
  return matches;
}

std::vector<std::map<std::string, std::string>> netShare::GetHostList(
    const std::string& nick) const {
  std::vector<std::map<std::string, std::string>> out;
  base::MutexLock lock(mu_);
  for (const auto& [address, host] : hosts_) {
    if (!nick.empty() && host->Nick != nick) continue;
    out.push_back({{"host", address},
                   {"nick", host->Nick},
                   {"fileCount", std::to_string(host->Share.size())}});
  }
  return out;
}

netShare::Stored netShare::PutHost(const std::string& ip, HostData host, const std::string& ownIp) {
  host.Ip = ip;
  for (Share& share : host.Share) share.Ip = ip;
  host.Share.shrink_to_fit();
  host.Nick.shrink_to_fit();
  Stored stored{host.Nick, host.Share.size()};
  auto entry = std::make_shared<HostData>(std::move(host));
  std::shared_ptr<HostData> replaced;  // freed after the lock is released
  {
    base::MutexLock lock(mu_);
    replaced = ReplaceLocked(ip, std::move(entry));
    TrimLocked(ownIp);
  }
  return stored;
}

std::optional<netShare::Announced> netShare::AddShare(const Share& share) {
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(share.Ip);
  if (!host) return std::nullopt;
  HeardLocked(share.Ip);
  Announced announced;
  auto listed = std::find_if(host->Share.begin(), host->Share.end(),
                             [&](const Share& s) { return s.ShareId == share.ShareId; });
  if (listed != host->Share.end()) {
    *listed = share;
    announced.taken = true;
  } else if (host->Share.size() < kMaxSharesPerHost) {
    host->Share.push_back(share);
    announced.taken = true;
  }
  announced.nick = host->Nick;
  announced.shareCount = host->Share.size();
  return announced;
}

void netShare::Touch(const std::string& ip) {
  base::MutexLock lock(mu_);
  if (FindLocked(ip)) HeardLocked(ip);
}

void netShare::TrimLocked(const std::string& ownIp) {
  // Forget the times of hosts that are gone (a leave erases the entry only).
  for (auto it = heard_.begin(); it != heard_.end();)
    it = hosts_.count(it->first) ? std::next(it) : heard_.erase(it);
  while (hosts_.size() > kMaxHosts) {
    auto oldest = hosts_.end();
    uint64_t oldestHeard = UINT64_MAX;
    for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
      if (it->first == ownIp) continue;
      auto heard = heard_.find(it->first);
      const uint64_t when = heard == heard_.end() ? 0 : heard->second;
      if (when < oldestHeard) {
        oldestHeard = when;
        oldest = it;
      }
    }
    if (oldest == hosts_.end()) return;
    heard_.erase(oldest->first);
    hosts_.erase(oldest);
  }
}

void netShare::SetHost(HostData host) {
  const std::string ip = host.Ip;
  auto entry = std::make_shared<HostData>(std::move(host));
  std::shared_ptr<HostData> replaced;  // freed after the lock is released
  base::MutexLock lock(mu_);
  replaced = ReplaceLocked(ip, std::move(entry));
}

void netShare::DelHost(const std::string& ip) {
  std::shared_ptr<HostData> gone;  // freed after the lock is released
  base::MutexLock lock(mu_);
  auto it = hosts_.find(ip);
  if (it == hosts_.end()) return;
  gone = std::move(it->second);
  hosts_.erase(it);
}

std::optional<HostData> netShare::GetHost(const std::string& ip) const {
  base::MutexLock lock(mu_);
  const HostData* host = FindLocked(ip);
  if (!host) return std::nullopt;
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
  for (const auto& [address, host] : hosts_) {
    if (address == exceptIp) continue;
    for (const Share& share : host->Share)
      if (keep(share)) shares.push_back(share);
  }
  return shares;
}

std::vector<std::string> netShare::GetExts(const std::string& ip) const {
  std::vector<std::string> exts;
  auto collect = [&](const HostData& host) {
    for (const Share& share : host.Share) exts.push_back(share.Ext);
  };
  base::MutexLock lock(mu_);
  if (!ip.empty()) {
    if (const HostData* host = FindLocked(ip)) collect(*host);
    return exts;
  }
  for (const auto& [address, host] : hosts_) collect(*host);
  return exts;
}

netShare::Added netShare::AddLocalShare(const Share& share) {
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(share.Ip);
  if (!host) return Added::kNoHost;
  const bool listed = std::any_of(host->Share.begin(), host->Share.end(),
                                  [&](const Share& s) { return s.LocalPath == share.LocalPath; });
  if (listed) return Added::kAlreadyListed;
  if (host->Share.size() >= kMaxSharesPerHost) return Added::kFull;
  host->Share.push_back(share);
  return Added::kAdded;
}

bool netShare::SetExpireTime(const std::string& ip, int64_t shareId, int64_t expireTime) {
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(ip);
  if (!host) return false;
  for (Share& share : host->Share) {
    if (share.ShareId == shareId) {
      share.ExpireTime = expireTime;
      return true;
    }
  }
  return false;
}

netShare::Renamed netShare::SetNick(const std::string& ip, const std::string& nick) {
  base::MutexLock lock(mu_);
  HostData* host = FindLocked(ip);
  if (!host) return Renamed::kNoHost;
  HeardLocked(ip);
  if (host->Nick == nick) return Renamed::kSame;
  host->Nick = nick;
  return Renamed::kChanged;
}

HostMap netShare::Snapshot() const {
  HostMap copy;
  base::MutexLock lock(mu_);
  for (const auto& [address, host] : hosts_) copy.emplace(address, *host);
  return copy;
}

nlohmann::ordered_json netShare::ToJson() const {
  return HostMapToJson(Snapshot());
}

}  // namespace common
