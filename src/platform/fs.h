// Paths of the program and its data.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// True when the path can be examined (file, folder or anything else), or when examining it
// fails with an already-exists error; false for every other failure, a missing path and denied
// access included.
bool FileExists(const std::string& path);

// True when the path names an existing folder; a path that cannot be examined is none.
bool IsFolder(const std::string& path);

// The absolute folder of the program file, with every "\" turned into "/" and no trailing
// slash (except for "/" itself). `argv0` is the path the program was started with: its folder
// part is made absolute against the current directory. A bare name (no folder part, as when a
// shell found the program on PATH) is resolved through /proc/self/exe instead. When the current
// directory cannot be read, the reason is printed on standard output and "" is returned.
std::string GetCurrentDirectory(std::string_view argv0);

// The program file's own absolute path as the system knows it (/proc/self/exe; the module's
// file name on Windows), "/"-separated; "" when the system does not say.
std::string ProgramPath();

// Creates the folder `path` (mode 0755 before the umask); its parent must exist. Fails when it
// cannot, also when something already stands there.
base::Error MakeFolder(const std::string& path);

// Puts a file holding `text` at `path` (replacing what is there) that only its owner can read
// from its first byte on: written under a temporary name beside it, then renamed over `path`,
// so no reader ever sees it half written. The error is the system's reason.
base::Error WriteOwnerOnlyFile(const std::string& path, std::string_view text);

// What the data folder is chosen from; ChooseDataDirectory(programDir, override) fills the last
// two from the environment.
struct DataDirectoryInputs {
  std::string programDir;   // GetCurrentDirectory's result
  std::string override;     // --data-dir / VELMO_DATA_DIR; empty when not given
  std::string xdgDataHome;  // $XDG_DATA_HOME; ignored unless absolute
  std::string home;         // $HOME
};

// True for the folders an installed program is started from (/usr/bin, /usr/local/bin, /opt/…,
// /bin, …): they never hold a user's data, even when this user (root) may write there.
bool IsSystemProgramFolder(std::string_view folder);

// The file the Windows installer puts beside the program it installs. An installed copy keeps
// its data in the user's folder (%LOCALAPPDATA%\velmo), although a per-user install folder is
// writable; a copy unpacked from the zip keeps it beside itself.
inline constexpr const char* kInstalledMarker = "velmo-installed.txt";
#ifdef _WIN32
bool IsInstalledProgramFolder(const std::string& folder);
#endif

// The folder that holds the store, the log and the share folder, as an absolute path:
// `override` when given (created when missing); else the program folder when this user may
// write there and it is neither a system program folder nor an installed copy's; else
// $XDG_DATA_HOME/velmo, or
// ~/.local/share/velmo, created with owner-only permissions.
base::Result<std::string> ChooseDataDirectory(const DataDirectoryInputs& inputs);
base::Result<std::string> ChooseDataDirectory(const std::string& programDir,
                                              const std::string& override);

}  // namespace platform
