/*
 * Answers the folder lookups from Windows known folders. HomeFolder tries the profile folder, then
 * USERPROFILE, then "C:/"; DownloadsFolder takes the Downloads known folder when it exists on
 * disk, else the home folder's Downloads, else home.
 */
#include "platform/user_folders.h"

#include <windows.h>
// After windows.h, which these need.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/win32.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> KnownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::optional<std::string> folder;
  // A null path is left as nullopt, the same as a failed call.
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr)
    folder = Utf8FromPath(fs::path(path));
  CoTaskMemFree(path);  // also when the call failed
  return folder;
}

bool IsFolderAt(const std::string& utf8) {
  std::error_code ec;
  // The error_code form keeps a missing or unreachable folder from throwing; it reads as not a
  // folder.
  return fs::is_directory(PathFromUtf8(utf8), ec);
}

}  // namespace

std::string HomeFolder() {
  if (auto profile = KnownFolder(FOLDERID_Profile); profile && !profile->empty()) return *profile;
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0')
    return Utf8(profile);
  return "C:/";
}

std::string DownloadsFolder() {
  if (auto downloads = KnownFolder(FOLDERID_Downloads); downloads && IsFolderAt(*downloads))
    return *downloads;
  const std::string home = HomeFolder();
  if (IsFolderAt(home + "/Downloads")) return home + "/Downloads";
  return home;
}

}  // namespace platform
