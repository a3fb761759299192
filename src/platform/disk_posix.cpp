/*
 * Answers the space query on POSIX with one statvfs call, scaling its block counts to bytes.
 */
#include "platform/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace platform {

base::Result<VolumeSpace> QueryVolumeSpace(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    // errno is saved first, since building the error text below may call functions that change it.
    const int error = errno;
    return base::Error("statvfs " + path + ": " + std::strerror(error));
  }
  // f_blocks, f_bfree and f_bavail count units of f_frsize bytes.
  const auto unit = static_cast<int64_t>(info.f_frsize);
  VolumeSpace space;
  space.total = static_cast<int64_t>(info.f_blocks) * unit;
  space.available = static_cast<int64_t>(info.f_bavail) * unit;
  // With 1000 blocks of 4096 bytes and 200 free, used is 800 × 4096 = 3,276,800 bytes.
  space.used = static_cast<int64_t>(info.f_blocks - info.f_bfree) * unit;
  return space;
}

}  // namespace platform
