// Space figures of the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace platform {

struct VolumeSpace {
  int64_t total = 0;      // size of the file system, bytes
  int64_t available = 0;  // bytes this process's user may still write
  int64_t used = 0;       // bytes in use (total minus all free blocks, reserved ones included)
};

// Asks the operating system about the file system holding `path` (a file or a folder that
// must exist). The error text names the path and the system's reason.
base::Result<VolumeSpace> QueryVolumeSpace(const std::string& path);

}  // namespace platform
