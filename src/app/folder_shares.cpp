/*
 * Keeps this host's shares in step with whole folders. AddFolder checks and normalizes a chosen
 * folder, checks the share cap, stores the folder in the settings list, shares its files through
 * ShareCommands and starts watching it. Once a watched folder has stayed quiet, the watcher calls
 * Reconcile, which compares FilesToShare with this host's registry shares under that folder,
 * withdrawing missing or resized files and sharing new ones. SharesUnder reads the registry entry
 * for this host's IP, so every step needs that entry to exist. The destructor stops the watch
 * first, because the watch callback calls back into this object.
 */
#include "app/folder_shares.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/command_args.h"
#include "app/share_commands.h"
#include "common/limits.h"
#include "common/records_json.h"
#include "platform/folder_watch.h"
#include "platform/log.h"
#include "sqlite/settings.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A name starting with '.' counts as hidden; an empty filename does not.
bool Hidden(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

// `path` is `folder` itself or somewhere below it.
bool Within(std::string_view path, std::string_view folder) {
  // Example: folder "/data" holds "/data" and "/data/x" but not "/data2/x", whose next character
  // is '2'. Folder "/" ends with '/', so it holds every absolute path, which is how
  // SharesUnder("/") returns all of this host's shares.
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

// The folder as it is remembered: absolute, without a trailing separator or "." parts.
std::string Normal(const std::string& folder) {
  // lexically_normal resolves "." and ".." as text only, without following links. The loop keeps a
  // lone "/". Example: "/a/b/./c/" becomes "/a/b/c".
  std::string text = fs::path(folder).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::vector<std::string> FilesToShare(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  // If the folder cannot be opened, the loop never runs and the list is empty. An error while
  // stepping ends the walk with what was found so far.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    if (Hidden(entry.path())) {
      // The hidden entry is skipped, and if it is a folder, nothing below it is visited.
      it.disable_recursion_pending();
      continue;
    }
    std::error_code ignored;
    // symlink_status: a link is never followed, to a file or to a folder.
    if (fs::is_regular_file(entry.symlink_status(ignored))) files.push_back(entry.path().string());
  }
  // Sorting makes the order independent of the order the directory walk returns.
  std::sort(files.begin(), files.end());
  return files;
}

FolderShares::FolderShares(App& app, ShareCommands& shares, std::chrono::milliseconds quiet)
    : app_(app),
      shares_(shares),
      watch_(std::make_unique<platform::FolderWatch>(
          [this](const std::string& folder) {
            // Nothing waits on the watcher's call, so a failed reconcile is only logged.
            if (base::Error error = Reconcile(folder))
              platform::LogError("更新共享文件夹失败：" + folder + "：" + error.text());
          },
          quiet)) {}

FolderShares::~FolderShares() {
  watch_->Stop();
}

std::vector<std::string> FolderShares::Folders() const {
  return sqlite::StoredSettings(app_.store()).Get(sqlite::setting::kSharedFolders, {});
}

// Each folder is reconciled before it is watched, so changes made while the program was not
// running are picked up. A failure is logged, and the loop goes on to the next folder.
void FolderShares::Start() {
  for (const std::string& folder : Folders()) {
    if (base::Error error = Reconcile(folder))
      platform::LogError("更新共享文件夹失败：" + folder + "：" + error.text());
    if (base::Error error = watch_->Watch(folder)) platform::LogError(error.text());
  }
}

base::Result<std::vector<common::Share>> FolderShares::AddFolder(const std::string& chosen) {
  std::error_code error;
  // The filesystem error is ignored, so a path that cannot be checked is refused as "not a
  // folder".
  if (chosen.empty() || chosen.front() != '/' || !fs::is_directory(chosen, error))
    return base::Error(base::ErrorKind::kInvalid, std::string(kNotAFolder) + chosen);
  const std::string folder = Normal(chosen);
  const std::vector<std::string> remembered = Folders();
  // A folder equal to or inside a remembered one changes nothing; the call only returns its
  // shares.
  const bool covered = std::any_of(remembered.begin(), remembered.end(),
                                   [&](const std::string& f) { return Within(folder, f); });
  if (!covered) {
    // Checked before anything changes; a file shared already on its own counts once.
    const std::vector<std::string> files = FilesToShare(folder);
    // The cap counts the union of the folder's files and every path this host already shares.
    // Example: 3 shares plus a folder of 5 files, one of them already shared, gives 7.
    std::set<std::string> after(files.begin(), files.end());
    for (const common::Share& share : SharesUnder("/")) after.insert(share.LocalPath);
    if (after.size() > common::kMaxSharesPerHost)
      return base::Error(base::ErrorKind::kInvalid, std::string(kTooManyShares));
    if (base::Error stored =
            sqlite::StoredSettings(app_.store())
                .Update(sqlite::setting::kSharedFolders, [&](auto& folders) {
                  // One that it holds is now part of it.
                  std::erase_if(folders, [&](const std::string& f) { return Within(f, folder); });
                  folders.push_back(folder);
                }))
      return stored;
    // These sub-folders have just left the stored list, so their own watches end.
    for (const std::string& inner : remembered)
      if (Within(inner, folder)) watch_->Unwatch(inner);
    if (base::Error shared = shares_.ShareFiles(files, ShareCommands::Source::kFolderShare))
      return shared;
    // A failed watch is only logged; the folder stays stored and its files stay shared.
    if (base::Error watched = watch_->Watch(folder)) platform::LogError(watched.text());
  }
  return SharesUnder(folder);
}

base::Error FolderShares::RemoveFolder(const std::string& chosen) {
  const std::string folder = Normal(chosen);
  const std::vector<std::string> remembered = Folders();
  // Only an exact match of the normalized path is found; a sub-folder of a shared folder is
  // refused.
  if (std::find(remembered.begin(), remembered.end(), folder) == remembered.end())
    return base::Error(base::ErrorKind::kNotFound, std::string(kNotSharedFolder) + chosen);
  watch_->Unwatch(folder);
  if (base::Error stored = sqlite::StoredSettings(app_.store())
                               .Update(sqlite::setting::kSharedFolders,
                                       [&](auto& folders) { std::erase(folders, folder); }))
    return stored;
  // Every share under the folder is withdrawn, including any file that was shared on its own,
  // because SharesUnder matches by path only.
  std::vector<std::string> ids;
  for (const common::Share& share : SharesUnder(folder))
    ids.push_back(std::to_string(share.ShareId));
  return ids.empty() ? base::Error() : shares_.DelShare(ids);
}

base::Error FolderShares::Reconcile(const std::string& folder) {
  std::map<std::string, int64_t> present;  // path → size
  for (const std::string& path : FilesToShare(folder)) {
    std::error_code error;
    // A file whose size cannot be read is left out of `present`, so its share is withdrawn.
    const auto size = fs::file_size(path, error);
    if (!error) present.emplace(path, static_cast<int64_t>(size));
  }
  std::vector<std::string> gone, fresh;
  for (const common::Share& share : SharesUnder(folder)) {
    const auto it = present.find(share.LocalPath);
    // A resized file's old share is withdrawn, but its path stays in `present`, so it is shared
    // again with a new id. Example: a.txt shared at 10 bytes, now 12.
    if (it == present.end() || it->second != share.Size) {
      gone.push_back(std::to_string(share.ShareId));
    } else {
      present.erase(it);  // shared as it is
    }
  }
  for (const auto& [path, size] : present) fresh.push_back(path);
  // Withdrawals go first; if they fail, nothing new is shared.
  if (!gone.empty())
    if (base::Error error = shares_.DelShare(gone)) return error;
  if (fresh.empty()) return {};
  return shares_.ShareFiles(fresh, ShareCommands::Source::kFolderShare);
}

std::vector<common::Share> FolderShares::SharesUnder(const std::string& folder) {
  common::ProcessState& state = app_.state();
  // When the registry has no entry for this host, the list is empty.
  std::vector<common::Share> own =
      state.hostRegistry.GetShares(state.HostIp()).value_or(std::vector<common::Share>{});
  std::erase_if(own, [&](const common::Share& share) { return !Within(share.LocalPath, folder); });
  return own;
}

void FolderShares::Register(CommandRegistry& bridge) {
  bridge.RegisterCommand("AddShareFolder", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::string>(args);
    if (!read.ok()) return read.error();
    auto shares = AddFolder(std::get<0>(read.value()));
    if (!shares.ok()) return shares.error();
    return Json(shares.value());
  });
  bridge.RegisterCommand("RemoveShareFolder", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::string>(args);
    if (!read.ok()) return read.error();
    return ErrorOnly(RemoveFolder(std::get<0>(read.value())));
  });
  bridge.RegisterCommand("GetShareFolders",
                         [this](const Json&) -> base::Result<Json> { return Json(Folders()); });
}

}  // namespace app
