/*
 * Filters shares by lower-cased extension, cuts one page out of a list, and joins each share on
 * that page with the download row the store holds for its id. LowerExt folds plain ASCII directly;
 * otherwise it decodes the UTF-8, lower-cases each code point and re-encodes it with AppendUtf8.
 * HasListedExt and KeepListedExts both compare through LowerExt. SharePage gets overflow-free
 * bounds from PageBounds, copies the page's shares into records, queries the store once for all
 * their ids, then copies in the download fields found for each id.
 */
#include "app/share_page.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/matching.h"
#include "sqlite/store.h"

namespace app {
namespace {

// Encodes one code point in 1 to 4 bytes. For example, U+00E9 is below 0x800, so it gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// [start, end) of the requested page within `total` items; empty when the request has no
// items. Written so that no product or sum can overflow, whatever the page sends.
std::pair<size_t, size_t> PageBounds(size_t total, int64_t pageSize, int64_t pageIndex) {
  const auto count = static_cast<int64_t>(total);
  // Comparing the index with count / pageSize avoids multiplying first. With 25 items and size 10,
  // the limit is 2: index 2 gives [20, 25) and index 3 gives nothing. With 20 items, index 2 gives
  // [20, 20), which is empty.
  if (pageSize <= 0 || pageIndex < 0 || pageIndex > count / pageSize) return {0, 0};
  const int64_t start = pageIndex * pageSize;  // <= count, so no overflow
  // The min cuts the last page short at count instead of running past it.
  const int64_t end = start + std::min(pageSize, count - start);
  return {static_cast<size_t>(start), static_cast<size_t>(end)};
}

}  // namespace

std::string LowerExt(std::string_view ext) {
  // Extensions are almost always ASCII; only decode when a byte says otherwise.
  if (std::all_of(ext.begin(), ext.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string lower(ext);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
  }
  std::string lower;
  for (char32_t c : common::ToLowerSimple(common::DecodeUtf8(ext))) AppendUtf8(c, lower);
  return lower;
}

bool HasListedExt(const common::Share& share, const std::vector<std::string>& exts) {
  const std::string ext = LowerExt(share.Ext);
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

std::vector<common::Share> KeepListedExts(std::vector<common::Share> shares,
                                          const std::vector<std::string>& exts) {
  // An empty list means no filter, because HasListedExt would reject every share.
  if (exts.empty()) return shares;
  std::erase_if(shares, [&](const common::Share& share) { return !HasListedExt(share, exts); });
  return shares;
}

common::DownLoadHistoryList SharePage(const std::vector<common::Share>& shares, int64_t pageSize,
                                      int64_t pageIndex, sqlite::Store& store) {
  common::DownLoadHistoryList page;
  page.Total = static_cast<int64_t>(shares.size());
  const auto [start, end] = PageBounds(shares.size(), pageSize, pageIndex);
  // An empty page returns Total alone and never touches the store.
  if (start == end) return page;

  std::vector<int64_t> ids;
  ids.reserve(end - start);
  page.DownLoadHistory.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    common::DownLoadHistory record;
    record.Share = shares[i];
    page.DownLoadHistory.push_back(std::move(record));
    ids.push_back(shares[i].ShareId);
  }

  std::unordered_map<int64_t, common::DownLoadHistory> latest;
  // When one id has several rows, the later row replaces the earlier, so the query's row order
  // decides which download is kept.
  for (common::DownLoadHistory& row : store.QueryDownloadHistoryIds(ids))
    latest.insert_or_assign(row.Share.ShareId, std::move(row));
  for (common::DownLoadHistory& record : page.DownLoadHistory) {
    auto it = latest.find(record.Share.ShareId);
    // A share never downloaded keeps only its Share; its other fields stay default.
    if (it == latest.end()) continue;
    const common::DownLoadHistory& row = it->second;
    record.HistoryId = row.HistoryId;
    record.Title = row.Title;
    record.LocalPath = row.LocalPath;
    record.Ext = row.Ext;
    record.Finish = row.Finish;
    record.Size = row.Size;
    record.Status = row.Status;
    record.CreateTime = row.CreateTime;
    record.UpdateTime = row.UpdateTime;
    record.Reason = row.Reason;
  }
  return page;
}

}  // namespace app
