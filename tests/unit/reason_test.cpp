// From the state a download task ended in and its last error to the reason it carries.
#include "lanHttp/download/reason.h"

#include <gtest/gtest.h>

#include "common/records.h"

namespace {

using base::ErrorKind;
using lanHttp::download::DownloadReason;

TEST(DownloadReason, FailuresSayWhyByTheKindOfTheirError) {
  const struct {
    ErrorKind kind;
    const char* reason;
  } cases[] = {
      {ErrorKind::kUnreachable, "hostGone"},
      {ErrorKind::kUnavailable, "hostGone"},
      {ErrorKind::kNotFound, "fileChanged"},
      {ErrorKind::kExpired, "fileChanged"},
      {ErrorKind::kDiskFull, "diskFull"},
      {ErrorKind::kNoPermission, "noPermission"},
      {ErrorKind::kOther, ""},
      {ErrorKind::kInvalid, ""},
      {ErrorKind::kBusy, ""},
      {ErrorKind::kCanceled, ""},
  };
  for (const auto& [kind, reason] : cases) {
    EXPECT_EQ(DownloadReason(common::kStatusFailed, base::Error(kind, "x")), reason)
        << base::ErrorKindName(kind);
  }
  // A failure without an error (no free name was left) has nothing to act on.
  EXPECT_EQ(DownloadReason(common::kStatusFailed, base::Error()), "");
}

TEST(DownloadReason, TheStatusAloneDecidesForEveryOtherState) {
  const base::Error unreachable(ErrorKind::kUnreachable, "connection refused");
  const struct {
    common::DownloadStatus status;
    const char* reason;
  } cases[] = {
      {common::kStatusStopped, "stopped"},
      {common::kStatusExpired, "fileChanged"},
      {common::kStatusRemoved, "fileChanged"},
      {common::kStatusNone, ""},
      {common::kStatusQueued, ""},
      {common::kStatusComplete, ""},
      {common::kStatusDownloading, ""},
  };
  // The error of an earlier attempt never colours a task that went on or ended otherwise.
  for (const auto& [status, reason] : cases) {
    EXPECT_EQ(DownloadReason(status, unreachable), reason) << int(status);
    EXPECT_EQ(DownloadReason(status, base::Error()), reason) << int(status);
  }
}

}  // namespace
