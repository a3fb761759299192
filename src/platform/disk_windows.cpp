/*
 * Answers the space query on Windows with GetDiskFreeSpaceExW, which reports bytes directly, so
 * nothing is scaled.
 */
#include <windows.h>

#include "platform/disk.h"
#include "platform/win32.h"

namespace platform {

base::Result<VolumeSpace> QueryVolumeSpace(const std::string& path) {
  ULARGE_INTEGER available{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(Wide(path).c_str(), &available, &total, &free))
    return WindowsError("GetDiskFreeSpaceEx", path, ::GetLastError());
  VolumeSpace space;
  space.total = static_cast<int64_t>(total.QuadPart);
  space.available = static_cast<int64_t>(available.QuadPart);
  // free counts all free bytes, quota or not, so used has the same meaning as on POSIX.
  space.used = static_cast<int64_t>(total.QuadPart - free.QuadPart);
  return space;
}

}  // namespace platform
