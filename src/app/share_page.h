// Paging a list of shares for the page, and the type filter that comes before it. Shared by the
// own-share list (GetShareList) and the search over other hosts (GetHostShareList).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"

namespace sqlite {
class Store;
}

namespace app {

// An extension as the filters compare it: Unicode simple lower case of the UTF-8 text (invalid
// bytes become U+FFFD).
std::string LowerExt(std::string_view ext);

// True when the lower-cased Ext of `share` equals one of `exts` exactly. The listed extensions
// are compared as given, so callers pass them in lower case (".txt"). An empty list matches
// nothing; callers skip the filter instead.
bool HasListedExt(const common::Share& share, const std::vector<std::string>& exts);

// The shares whose lower-cased Ext is one of `exts`, in their order; all of them when `exts`
// is empty.
std::vector<common::Share> KeepListedExts(std::vector<common::Share> shares,
                                          const std::vector<std::string>& exts);

// One page of `shares` (already filtered and ordered) for the page: positions
// pageIndex * pageSize up to (pageIndex + 1) * pageSize, cut at the end. Each record carries its
// share in Share and, when this computer has downloaded the share before, the state of the most
// recently updated download (HistoryId, Title, LocalPath, Ext, Finish, Size, Status, Reason,
// CreateTime, UpdateTime; Ip stays empty), matched by share id alone. Total is the number of
// all `shares`. A negative or zero page size, a negative index or a page beyond the end gives
// no records (Total unchanged). Reads the store once (none when the page is empty); any thread.
common::DownLoadHistoryList SharePage(const std::vector<common::Share>& shares, int64_t pageSize,
                                      int64_t pageIndex, sqlite::Store& store);

}  // namespace app
