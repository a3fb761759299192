/*
 * Feeds the shared folder logic from the POSIX environment: HOME and XDG_CONFIG_HOME for
 * downloads, and HOME, then the account entry, then "/" for the home folder.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string DownloadsFolder() {
  return DownloadsFolder(UserFolderInputs{Environment("HOME"), Environment("XDG_CONFIG_HOME")});
}

std::string HomeFolder() {
  if (std::string home = Environment("HOME"); !home.empty()) return home;
  // An entry that does not fit these 16 KiB makes getpwuid_r fail, which also ends in "/".
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return result->pw_dir;
  }
  return "/";
}

}  // namespace platform
