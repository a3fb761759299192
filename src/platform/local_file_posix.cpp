/*
 * POSIX versions of the file operations declared in local_file.h. Status comes from stat or fstat
 * through one converter, and reads and writes go through pread and pwrite at explicit offsets.
 * File times are set with utimensat. Each failure becomes a base::Error through ErrnoError,
 * carrying the operation's name and, where there is one, the path.
 */
#include "platform/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/system_error.h"

namespace platform {
namespace {

// st_mtim holds the nanosecond part separately, so mtimeNanos stays within 0..999999999 as
// FileStatus requires.
FileStatus StatusOf(const struct stat& st) {
  FileStatus status;
  status.size = st.st_size;
  status.mtimeSeconds = st.st_mtim.tv_sec;
  status.mtimeNanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  status.folder = S_ISDIR(st.st_mode);
  return status;
}

}  // namespace

base::Result<FileStatus> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  return StatusOf(st);
}

base::Result<OpenedFile> OpenForReading(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program this process starts later.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  struct stat st {};
  // fstat on the open descriptor describes exactly what was opened, even if the path has been
  // replaced since.
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat", path, errno);
  return OpenedFile{std::move(fd), StatusOf(st)};
}

base::Error ProbeRead(int fd, int64_t offset) {
  char byte;
  for (;;) {
    // A result of 0 at or past the end counts as success. EINTR retries the read, and any other
    // error fails.
    if (::pread(fd, &byte, 1, offset) >= 0) return {};
    if (errno != EINTR) return base::Error(KindOfErrno(errno), std::strerror(errno));
  }
}

base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return {};
}

base::Result<PositionalFile> PositionalFile::OpenReadWrite(const std::string& path) {
  // There is no O_TRUNC, so pieces already written survive a reopen. A new file gets mode 0644,
  // less the umask.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError("open", path, errno);
  return PositionalFile(UniqueFd(fd));
}

base::Error PositionalFile::WriteAt(const char* data, size_t size, int64_t offset) {
  if (!fd_.valid()) return base::Error("write: file is not open");
  while (size > 0) {
    ssize_t n = ::pwrite(fd_.get(), data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", "", errno);
    }
    // A write that made no progress would loop forever, so it is reported as an error.
    if (n == 0) return base::Error("write: no progress");
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

base::Error SetFileTimes(const std::string& path, int64_t mtimeSeconds, int32_t mtimeNanos) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // With UTIME_NOW the access time becomes the current time and tv_sec is ignored. times[1] is the
  // modification time.
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(mtimeSeconds);
  times[1].tv_nsec = mtimeNanos;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return ErrnoError("chtimes", path, errno);
  return {};
}

ZoneAt LocalZoneAt(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  ZoneAt zone;
  // When the conversion fails, the zone is reported as UTC with offset 0.
  if (::localtime_r(&t, &local) == nullptr) return {0, "UTC"};
  zone.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  zone.abbreviation = local.tm_zone ? local.tm_zone : "";
  return zone;
}

}  // namespace platform
