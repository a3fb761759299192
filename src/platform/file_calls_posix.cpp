/*
 * Implements the file calls and the entry lookup on POSIX with plain system calls. Every
 * descriptor is opened close-on-exec, reads and writes cut short by a signal are retried, and
 * failures become errors through ErrnoError, naming the call and the path. MoveWithoutReplacing
 * tries three ways of refusing a taken name in turn.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_calls.h"
#include "platform/part_file.h"
#include "platform/system_error.h"

namespace platform {

std::optional<EntryFacts> LookUpEntry(const std::string& path) {
  struct stat info {};
  // lstat, not stat: a final link is described as itself, so a link to a regular file is not
  // reported regular.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    // Any failure but a missing entry still returns facts, so the entry counts as present though
    // nothing is known of it.
    return EntryFacts{};
  }
  EntryFacts facts;
  facts.regular = S_ISREG(info.st_mode);
  facts.size = static_cast<int64_t>(info.st_size);
  // Seconds and nanoseconds join into milliseconds, the nanoseconds truncated: 5 s and 999,999,999
  // ns give 5999 ms.
  facts.mtimeMs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
  return facts;
}

namespace file_calls {

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(utf8);
}

std::string NameOf(const std::filesystem::path& path) {
  return path.filename().string();
}

base::Error MakeFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Error(KindOfErrorCode(ec), "mkdir " + folder + ": " + ec.message());
  return {};
}

bool EntryExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

base::Result<UniqueFd> OpenToRead(const std::string& path, Links links) {
  // O_NOFOLLOW makes open fail on a final link instead of reading its target.
  const int flags = O_RDONLY | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  return fd;
}

base::Result<UniqueFd> OpenToWrite(const std::string& path, Creation creation) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  mode_t mode = 0600;
  switch (creation) {
    case Creation::kNew:
      // O_EXCL makes creating and checking for a taken name one step, so an existing file or a
      // link at the name is never written through.
      flags |= O_EXCL | O_NOFOLLOW;
      mode = 0644;
      break;
    case Creation::kReplaceOwner:
      flags |= O_TRUNC;
      break;
    case Creation::kAppendOwner:
      flags |= O_APPEND;
      break;
  }
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd.valid()) {
    // For kNew a taken name is an expected outcome: an invalid descriptor tells it apart from a
    // failure.
    if (creation == Creation::kNew && errno == EEXIST) return UniqueFd();
    return ErrnoError("open", path, errno);
  }
  return fd;
}

int Duplicate(int fd) {
  // F_DUPFD_CLOEXEC sets close-on-exec on the copy in the same step; the lowest free number from 0
  // is used.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

base::Error WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A write interrupted by a signal before writing anything is simply tried again.
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<std::size_t> ReadFull(int fd, char* data, std::size_t size, const std::string& path) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    // A read of 0 is the end of the file: the count so far is returned, which may be less than
    // size.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

base::Result<int64_t> SizeOf(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return ErrnoError("stat", path, errno);
  return static_cast<int64_t>(info.st_size);
}

base::Error SetTimes(int fd, const std::string& path, int64_t mtimeMs) {
  const SplitTime split = SplitMilliseconds(mtimeMs);
  timespec times[2]{};
  // UTIME_NOW sets the access time to now; that entry's tv_sec is then ignored.
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(split.seconds);
  times[1].tv_nsec = static_cast<long>(split.nanoseconds);
  if (::futimens(fd, times) != 0) return ErrnoError("futimens", path, errno);
  return {};
}

base::Error SyncToDisk(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return ErrnoError("fsync", path, errno);
  return {};
}

base::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", to, errno);
  return {};
}

// renameat2 with RENAME_NOREPLACE where the file system has it; else a hard link, which
// also refuses an existing name; else (file systems without links) a check and a rename.
base::Result<bool> MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  if (error == EEXIST) return false;
  // EINVAL or ENOSYS means the file system or kernel lacks RENAME_NOREPLACE; any other error is a
  // real failure.
  if (error != EINVAL && error != ENOSYS) return ErrnoError("rename", to, error);

  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());  // the file is in place; a stray temporary name is harmless
    return true;
  }
  error = errno;
  if (error == EEXIST) return false;
  // EPERM or EOPNOTSUPP means the file system has no hard links; only then is the last way tried.
  if (error != EPERM && error != EOPNOTSUPP) return ErrnoError("link", to, error);

  // A taken name gives false, and so does an entry the lookup cannot describe, since it still
  // counts as present.
  if (LookUpEntry(to)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", to, errno);
  return true;
}

void RemoveQuietly(const std::string& path) {
  ::unlink(path.c_str());
}

}  // namespace file_calls
}  // namespace platform
