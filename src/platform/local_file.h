// Files written piece by piece at explicit offsets (downloads), their times, and the local time
// zone that file times are shown in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace platform {

struct FileStatus {
  int64_t size = 0;
  int64_t mtimeSeconds = 0;  // Unix seconds of the modification time
  int32_t mtimeNanos = 0;    // its fraction, 0..999999999
  bool folder = false;
};

// Examines `path` (following links). Fails when it is missing or cannot be examined.
base::Result<FileStatus> StatPath(const std::string& path);

// A file opened for reading, with the status of what was opened (which is what a reply must
// describe should the path have changed meanwhile).
struct OpenedFile {
  UniqueFd fd;
  FileStatus status;
};
base::Result<OpenedFile> OpenForReading(const std::string& path);

// Reads one byte at `offset` of an open file and throws it away: a file that cannot be read
// shows so before anything is sent from it. Reading at or past the end is no error.
base::Error ProbeRead(int fd, int64_t offset);

// Deletes one file (not a folder).
base::Error RemoveFile(const std::string& path);

// A file opened for reading and writing, created when missing and never truncated. Writes go
// to explicit offsets, so several pieces never depend on a shared file position. Closed on
// destruction. Not for use by two threads at once.
class PositionalFile {
 public:
  static base::Result<PositionalFile> OpenReadWrite(const std::string& path);

  PositionalFile() = default;
  // Writes all `size` bytes at `offset`, retrying short writes; fails on the first error.
  base::Error WriteAt(const char* data, size_t size, int64_t offset);
  bool valid() const { return fd_.valid(); }
  void Close() { fd_.Reset(); }

 private:
  explicit PositionalFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Sets the modification time of `path` to the given instant (nanosecond precision) and its
// access time to now.
base::Error SetFileTimes(const std::string& path, int64_t mtimeSeconds, int32_t mtimeNanos);

// The local time zone in force at an instant: offset east of UTC and its abbreviation ("CST",
// or "+08" for zones without a letter abbreviation).
struct ZoneAt {
  int32_t offsetSeconds = 0;
  std::string abbreviation;
};
ZoneAt LocalZoneAt(int64_t unixSeconds);

}  // namespace platform
