// Why a task ended short of its file, in the stable names of common::kReason*: what a user can
// act on (bring the host back, free disk space, pick another folder), read from the state the
// task ended in and the kind of its last error.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace lanHttp::download {

// The reason for a task at `status` (a common::DownloadStatus) whose last error is `error`:
// stopped tasks were stopped, a share the host no longer has or no longer offers changed on
// the host, and a failure by its kind. "" for a task that did not stop short, and for a
// failure of no kind a user can act on.
std::string DownloadReason(uint8_t status, const base::Error& error);

}  // namespace lanHttp::download
