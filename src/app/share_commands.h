// The page's commands for this host's own shares: adding, removing, expiry, listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_registry.h"
#include "base/result.h"
#include "common/records.h"

namespace app {

class App;

// An add that would list more than common::kMaxSharesPerHost shares for this host: peers refuse
// a record with more, so this host would vanish from their lists.
inline constexpr std::string_view kTooManyShares =
    "共享文件数量已达上限（10000个），请先删除部分共享。";

// Peers take each added or removed share as one datagram, and their queue of datagrams holds a
// few hundred: a larger batch would reach them in part. A change of more shares than this tells
// the peers to fetch this host's whole record instead (a join, sent again a few times), as they
// do when it starts.
inline constexpr size_t kAnnouncedOneByOne = 64;

// Keeps three places in step: table share of the store, this host's registry entry and the
// other peers (through the announcer). Every command may run on several bridge threads at once;
// none holds the registry lock across the dialog, a store call, a message or an event. The App
// must outlive this object.
class ShareCommands {
 public:
  explicit ShareCommands(App& app) : app_(app) {}

  // Makes each command callable as window.go.main.App.<Name>.
  void Register(CommandRegistry& bridge);

  // Lets the user pick files and shares those not shared yet: each goes into the registry, is
  // announced to the group and is stored. An add that would take this host past
  // common::kMaxSharesPerHost shares is refused (kTooManyShares) before anything changes. A
  // cancelled dialog gives exactly "dialog canceled". The shares already in the registry stay there
  // when a store insert fails; the error says so.
  base::Error AddShare();
  // The same without a dialog, for the command line: shares the listed files (absolute paths)
  // that are not shared yet and returns this host's shares of every listed path, in order. Fails
  // before anything changes when a path is not absolute or not a plain readable file.
  base::Result<std::vector<common::Share>> AddSharePaths(const std::vector<std::string>& paths);
  // Shares the listed files (absolute paths; no checks) that are not shared yet: registry,
  // announcement, store. Files that cannot be examined are left out; the cap as AddShare.
  // kChosen: the user picked them, so the add-share dialog opens in their folder next time
  // (files a shared folder gained are not a choice).
  enum class Source { kChosen, kFolderShare };
  base::Error ShareFiles(const std::vector<std::string>& paths, Source source = Source::kChosen);
  // Stops sharing the listed ids (decimal texts): store first, then the registry and the peers
  // (one message per id, or the whole record past kAnnouncedOneByOne). A malformed id changes
  // nothing.
  base::Error DelShare(const std::vector<std::string>& ids);
  // Sets a share's expiry to now + amount × unit ("分钟", "小时", "天"), or to never ("永久").
  // An unknown unit or an amount that is not a number expires the share at once.
  base::Error EditShare(const std::string& id, const std::string& unit, const std::string& amount);
  // One page of the shares of host `ip`, filtered by extension and fuzzy title, each with the
  // state of its latest download on this computer. Unknown host: an empty list.
  common::DownLoadHistoryList GetShareList(const std::string& ip, const std::string& title,
                                           const std::vector<std::string>& exts, int64_t pageSize,
                                           int64_t pageIndex);
  // The distinct lower-cased extensions of host `ip`'s shares (of every host when `ip` is
  // empty), in the order they first occur; shares without an extension add nothing.
  std::vector<std::string> GetShareExt(const std::string& ip);

 private:
  // This host's share count; 0 while it has no registry entry.
  size_t OwnShareCount();
  void EmitShareCount();

  App& app_;
};

}  // namespace app
