// Files written piece by piece at explicit offsets (downloads), their times, and the local time
// zone that file times are shown in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "platform/unique_fd.h"

namespace platform {

struct FileStatus {
  int64_t size = 0;
  int64_t mtimeSeconds = 0;  // Unix seconds of the modification time
  int32_t mtimeNanos = 0;    // its fraction, 0..999999999
};

// Examines `path` (following links). Fails when it is missing or cannot be examined.
common::Result<FileStatus> StatPath(const std::string& path);

// Deletes one file (not a folder).
common::Error RemoveFile(const std::string& path);

// A file opened for reading and writing, created when missing and never truncated. Writes go
// to explicit offsets, so several pieces never depend on a shared file position. Closed on
// destruction. Not for use by two threads at once.
class PositionalFile {
 public:
  static common::Result<PositionalFile> OpenReadWrite(const std::string& path);

  PositionalFile() = default;
  // Writes all `size` bytes at `offset`, retrying short writes; fails on the first error.
  common::Error WriteAt(const char* data, size_t size, int64_t offset);
  bool valid() const { return fd_.valid(); }
  void Close() { fd_.Reset(); }

 private:
  explicit PositionalFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Sets the modification time of `path` to the given instant (nanosecond precision) and its
// access time to now.
common::Error SetFileTimes(const std::string& path, int64_t mtimeSeconds, int32_t mtimeNanos);

// The local time zone in force at an instant: offset east of UTC and its abbreviation ("CST",
// or "+08" for zones without a letter abbreviation).
struct ZoneAt {
  int32_t offsetSeconds = 0;
  std::string abbreviation;
};
ZoneAt LocalZoneAt(int64_t unixSeconds);

}  // namespace platform
