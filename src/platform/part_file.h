// Files that arrive over the network: received under a hidden temporary name, and given their
// real name in their final folder only once complete, so a cut transfer never leaves a half
// file under a real name. Uploads keep their temporary files in a hidden folder of their own
// inside the final folder (kIncomingFolder): on the same volume, so the move is a rename, and
// out of reach of any uploaded name, which is always one element of the final folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace platform {

// What stands under a name in a folder.
struct EntryFacts {
  bool regular = false;  // a plain file (not a folder, link or anything else)
  int64_t size = 0;      // bytes; meaningful for plain files only
  int64_t mtimeMs = 0;   // modification time, whole milliseconds since the Unix epoch (floored)
};

// The entry at `path` without following a final symbolic link; nullopt when nothing is
// there. An entry that cannot be examined (denied access, a name too long) counts as an
// entry that is not a plain file, so a caller choosing a free name never takes it.
std::optional<EntryFacts> LookUpEntry(const std::string& path);

// True when the plain files at `a` and `b` hold the same bytes (read through in small pieces,
// stopping at the first difference). Symbolic links are not followed; an error when either
// cannot be read.
base::Result<bool> SameContent(const std::string& a, const std::string& b);

// The seconds and nanoseconds of an instant given in milliseconds since the Unix epoch, with
// the nanoseconds always in [0, 1e9) (so -1500 ms is -2 s + 500 ms).
struct SplitTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};
SplitTime SplitMilliseconds(int64_t ms);

// The hidden folder, inside a final folder, where uploads keep their temporary files.
inline constexpr std::string_view kIncomingFolder = ".velmo-incoming";

// Removes the temporary files that uploads into `folder` left in its kIncomingFolder when the
// program ended without cleaning up (a crash, a kill). Only plain files named as temporary
// files are removed, and only there: files in `folder` itself are never touched, whatever
// their names. Call before anything can create new ones. Returns how many were removed.
int SweepPartFiles(const std::string& folder);

// One incoming file. Not thread-safe: one request owns it. The temporary file is removed on
// destruction unless PlaceAs has given it its real name.
class PartFile {
 public:
  // Creates `folder` (and its parents) when missing, then a new, empty, uniquely named hidden
  // file in it, or in its subfolder `tempFolder` (created too) when one is named. PlaceAs
  // moves the file into `folder` itself. The error text names the path and the system's
  // reason.
  static base::Result<PartFile> Create(const std::string& folder, std::string_view tempFolder = {});

  PartFile() = default;  // holds no file; every operation on it fails

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Appends bytes. Writes are gathered into a buffer of modest size, so memory stays small
  // whatever the file's size.
  base::Error Write(const char* data, std::size_t size);
  // Writes out what is buffered; the file then holds every byte given to Write.
  base::Error Flush();
  // Flushes and waits until the bytes are on the disk, so a crash after the file gets its
  // name cannot leave that name with missing content.
  base::Error Sync();
  // Flushes, then sets the access time to now and the modification time to `mtimeMs`
  // (milliseconds since the Unix epoch, kept to the millisecond).
  base::Error SetTimes(int64_t mtimeMs);

  // Flushes and moves the file to `folder/name`, never replacing anything that
  // already stands there. false (and the file stays temporary) when the name is taken.
  base::Result<bool> PlaceAs(const std::string& name);

  int64_t size() const { return size_; }
  const std::string& tempPath() const { return tempPath_; }

 private:
  PartFile(std::string folder, std::string tempPath, UniqueFd fd);
  void Discard();

  std::string folder_;    // with a trailing "/"
  std::string tempPath_;  // "" once placed (or moved from)
  UniqueFd fd_;
  std::vector<char> buffer_;  // bytes given to Write and not yet written to fd_
  int64_t size_ = 0;          // bytes given to Write
};

}  // namespace platform
