// The process's limit on open descriptors. Every connection of the servers holds one socket
// (and a file reply one file more), and a connection costs no thread, so the default soft
// limit (often 1024) would bind before anything else does.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace platform {

// Raises the soft limit on open descriptors to the hard limit and returns the limit now in
// force. Call once at start, before the servers listen.
base::Result<uint64_t> RaiseOpenFileLimit();

}  // namespace platform
