// The plain file calls under part_file.cpp and rotating_log.cpp, one implementation per system
// (file_calls_posix.cpp, file_calls_windows.cpp). Paths are UTF-8; files are C library
// descriptors, as elsewhere in platform. Errors name the path and carry the system's kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace platform::file_calls {

// A std::filesystem path from UTF-8 text, and the UTF-8 text of a path's last element.
std::filesystem::path PathOf(const std::string& utf8);
std::string NameOf(const std::filesystem::path& path);

// Creates `folder` and its missing parents; an existing folder is no error.
base::Error MakeFolders(const std::string& folder);

// True when something stands at `path` (a final link counts as itself, not its target).
bool EntryExists(const std::string& path);

enum class Links { kFollow, kRefuse };
// Opens a file for reading; with kRefuse a final link is not followed and fails.
base::Result<UniqueFd> OpenToRead(const std::string& path, Links links);

enum class Creation {
  kNew,           // a new file readable by all, never one that exists: see OpenToWrite
  kReplaceOwner,  // created or emptied, readable by its owner only
  kAppendOwner,   // created or kept, every write appended, readable by its owner only
};
// Opens `path` for writing. With kNew a name that is taken gives an invalid descriptor and no
// error. Files stay movable and removable while open (as they are on POSIX), so a log can
// be rotated and a temporary file placed without closing it first.
base::Result<UniqueFd> OpenToWrite(const std::string& path, Creation creation);

// A second descriptor of the open file `fd`, for a library that closes what it is given (zlib's
// gzdopen); not inherited by programs this one starts. -1 when none can be made.
int Duplicate(int fd);

// Writes every byte, retrying short writes.
base::Error WriteAll(int fd, const char* data, std::size_t size, const std::string& path);
// Reads until `size` bytes are in or the file ends; the count read.
base::Result<std::size_t> ReadFull(int fd, char* data, std::size_t size, const std::string& path);
// The size of an open file in bytes.
base::Result<int64_t> SizeOf(int fd, const std::string& path);
// Sets the access time to now and the modification time to `mtimeMs` (ms since the Unix epoch).
base::Error SetTimes(int fd, const std::string& path, int64_t mtimeMs);
// Waits until the file's bytes are on the disk.
base::Error SyncToDisk(int fd, const std::string& path);

// Moves `from` to `to`, replacing what stands there.
base::Error Rename(const std::string& from, const std::string& to);
// Moves `from` to `to` unless something stands there: false then, and nothing moves.
base::Result<bool> MoveWithoutReplacing(const std::string& from, const std::string& to);
// Removes a file; a failure (it is gone already) is ignored.
void RemoveQuietly(const std::string& path);

}  // namespace platform::file_calls
