// The user's own folders as the desktop names them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of one XDG_<NAME>_DIR line ("XDG_DOWNLOAD_DIR") in the text of user-dirs.dirs, as
// an absolute path: a leading "$HOME" becomes `home`, a quoted value loses its quotes and its
// backslash escapes, and the last line for the name wins (the file is read like a shell would
// read it). nullopt when no line names it or its value is neither "$HOME…" nor absolute.
std::optional<std::string> XdgUserDir(std::string_view userDirsText, std::string_view name,
                                      const std::string& home);

// Where the user's downloads folder is looked for; DownloadsFolder() fills these from the
// environment.
struct UserFolderInputs {
  std::string home;        // $HOME
  std::string configHome;  // $XDG_CONFIG_HOME; ignored unless absolute (then ~/.config)
};

// The folder downloads go to unless the user chose another, as `xdg-user-dir DOWNLOAD` names
// it: XDG_DOWNLOAD_DIR of user-dirs.dirs when that is a folder; else ~/Downloads when that is
// one; else the home folder. Never empty ("/" when even $HOME is unset).
std::string DownloadsFolder(const UserFolderInputs& inputs);
// On Windows the Downloads known folder (else the profile's Downloads, else the profile).
std::string DownloadsFolder();

// The user's home folder ($HOME, else the account's entry; the profile folder on Windows).
// Never empty: "/" (Linux) or "C:/" (Windows) when the system names none.
std::string HomeFolder();

}  // namespace platform
