// One running copy per data folder: an exclusive flock on a file in the user's runtime folder.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace platform {

inline constexpr std::string_view kInstanceId = "6edc613054a64f93bcee2a2788d5109d";

// The error text of Acquire when another process holds the lock; its kind is kBusy (see
// IsAlreadyRunning).
inline constexpr std::string_view kAlreadyRunning =
    "another Velmo is already running with this data folder";

// Where lock files live: `xdgRuntimeDir` when it is an absolute path, else /tmp/velmo-<uid>,
// created with mode 0700 and refused when it is not a real folder owned by this user that
// nobody else may write to (a folder planted in /tmp by someone else could hold our lock).
base::Result<std::string> RuntimeDirectory(std::string_view xdgRuntimeDir);

// "<kInstanceId>-<16 hex digits of a hash of the data folder's absolute, resolved path>.lock",
// so that copies with different data folders run side by side.
std::string LockFileName(const std::string& dataDir);

// Holds the lock for as long as the object lives (normally the whole process). The kernel
// drops a flock when its last descriptor closes, so a crashed process never leaves a stale
// lock; the file itself stays (removing it would let a third process lock a fresh file while a
// second one still holds the old one).
class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;  // holds nothing

  // Takes the lock for `dataDir` in `runtimeDir` without waiting. Fails with kAlreadyRunning
  // when another open of the same lock file holds it (another process, or another
  // SingleInstanceLock in this one), or with the system's reason.
  static base::Result<SingleInstanceLock> Acquire(const std::string& dataDir,
                                                  const std::string& runtimeDir);
  // Same, in RuntimeDirectory($XDG_RUNTIME_DIR).
  static base::Result<SingleInstanceLock> Acquire(const std::string& dataDir);

  bool held() const { return file_.valid(); }
  const std::string& path() const { return path_; }

 private:
  SingleInstanceLock(UniqueFd file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  UniqueFd file_;
  std::string path_;
};

inline bool IsAlreadyRunning(const base::Error& error) {
  return error.kind() == base::ErrorKind::kBusy;
}

}  // namespace platform
