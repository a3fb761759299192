#include <cstdio>
#include <string>

#include "platform/open_files.h"

namespace platform {

// Sockets and file handles have no per-process limit worth raising on Windows; the C library's
// table of descriptors (files opened through it, 512 by default) does, up to 8192.
base::Result<uint64_t> RaiseOpenFileLimit() {
  constexpr int kMostDescriptors = 8192;
  const int before = ::_getmaxstdio();
  if (before >= kMostDescriptors) return static_cast<uint64_t>(before);
  if (::_setmaxstdio(kMostDescriptors) < 0)
    return base::Error("open-file limit: cannot raise it (stays at " + std::to_string(before) +
                       ")");
  return static_cast<uint64_t>(::_getmaxstdio());
}

}  // namespace platform
