/*
 * Lists one folder for the in-page picker: ListFolder resolves and normalises the path (home when
 * empty), reads its entries into Entry records, sorts them with ListedBefore and returns ordered
 * JSON. ListedBefore puts folders first and compares names with CompareFolded, which folds ASCII
 * letters only. Failures take their error kind from the system error code.
 */
#include "shell/folder_listing.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/system_error.h"
#include "platform/user_folders.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  bool dir = false;
  std::uintmax_t size = 0;
};

int CompareFolded(std::string_view a, std::string_view b) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int x = fold(static_cast<unsigned char>(a[i]));
    int y = fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // When one name is a prefix of the other, the shorter sorts first: "ab" before "abc".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

bool ListedBefore(const Entry& a, const Entry& b) {
  if (a.dir != b.dir) return a.dir;
  int folded = CompareFolded(a.name, b.name);
  // Names equal under folding fall back to raw bytes, so "A.txt" precedes "a.txt" and std::sort
  // gets a strict order.
  return folded != 0 ? folded < 0 : a.name < b.name;
}

}  // namespace

base::Result<nlohmann::ordered_json> ListFolder(const std::string& requested) {
  fs::path folder(requested.empty() ? platform::HomeFolder() : requested);
  if (!folder.is_absolute())
    return base::Error(base::ErrorKind::kInvalid, "路径不是绝对路径：" + requested);
  // lexically_normal keeps a trailing separator ("/a/b/" stays "/a/b/"), so the loop below trims
  // it; its size test leaves the root "/" whole.
  folder = folder.lexically_normal();
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  folder = text;

  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    // Missing, or not a folder: either way there is no folder to list.
    return base::Error(error ? platform::KindOfErrorCode(error) : base::ErrorKind::kNotFound,
                       "文件夹不存在：" + text);
  }
  // With skip_permission_denied, a folder that may not be opened lists as empty instead of
  // failing.
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return base::Error(platform::KindOfErrorCode(error), "无法读取文件夹：" + text);

  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return base::Error(platform::KindOfErrorCode(error), "无法读取文件夹：" + text);
    Entry entry;
    entry.name = it->path().filename().string();
    std::error_code ignored;
    entry.dir = it->is_directory(ignored);  // follows links, as a picker should
    if (!entry.dir && it->is_regular_file(ignored)) {
      auto size = it->file_size(ignored);
      entry.size = ignored ? 0 : size;
    }
    entries.push_back(std::move(entry));
  }
  // An error from the final increment ends the loop without reaching the check at its top, so it
  // is checked again here.
  if (error) return base::Error(platform::KindOfErrorCode(error), "无法读取文件夹：" + text);
  std::sort(entries.begin(), entries.end(), ListedBefore);

  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    listed.push_back({{"name", entry.name}, {"dir", entry.dir}, {"size", entry.size}});
  }
  // At the root there is no parent; elsewhere "/a" has the parent "/".
  std::string parent = folder == folder.root_path() ? "" : folder.parent_path().string();
  return nlohmann::ordered_json{{"path", text}, {"parent", parent}, {"entries", std::move(listed)}};
}

}  // namespace shell
