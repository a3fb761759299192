// Wall-clock time in whole Unix seconds, the unit of share expiry, request signing and packet
// freshness.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// `time` in whole seconds since 1970-01-01 UTC, the fraction dropped.
inline int64_t UnixSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The system clock now, in whole Unix seconds.
inline int64_t UnixNow() {
  return UnixSeconds(std::chrono::system_clock::now());
}

}  // namespace platform
