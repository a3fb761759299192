/*
 * Maps a task's final status, and for failures its error kind, to a reason a user can act on.
 */
#include "lanHttp/download/reason.h"

#include "common/records.h"

namespace lanHttp::download {

std::string DownloadReason(uint8_t status, const base::Error& error) {
  // Stopped, expired and removed tasks get a reason from their status alone; only failed tasks go
  // on to the error.
  switch (status) {
    case common::kStatusStopped:
      return common::kReasonStopped;
    case common::kStatusExpired:
    case common::kStatusRemoved:
      return common::kReasonFileChanged;
    case common::kStatusFailed:
      break;
    default:
      return "";
  }
  // A failure with no recorded error gives no reason.
  if (!error) return "";
  switch (error.kind()) {
    case base::ErrorKind::kUnreachable:
    case base::ErrorKind::kUnavailable:
      return common::kReasonHostGone;
    case base::ErrorKind::kNotFound:
    case base::ErrorKind::kExpired:
      return common::kReasonFileChanged;
    case base::ErrorKind::kDiskFull:
      return common::kReasonDiskFull;
    case base::ErrorKind::kNoPermission:
      return common::kReasonNoPermission;
    default:
      return "";
  }
}

}  // namespace lanHttp::download
