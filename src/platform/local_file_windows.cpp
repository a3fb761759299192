/*
 * Windows versions of the same file operations. Files open as handles through CreateFileW, sharing
 * read, write and delete with other openers. DescriptorOf then turns each handle into a C runtime
 * descriptor, so callers hold a UniqueFd just as on POSIX. Status comes from
 * GetFileInformationByHandle, with each FILETIME converted to Unix seconds and nanoseconds.
 * Positional reads and writes get the handle back from the descriptor and pass the offset in an
 * OVERLAPPED. The zone offset comes from reading local broken-down time as if it were UTC.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/local_file.h"
#include "platform/system_error.h"
#include "platform/win32.h"

namespace platform {
namespace {

// 100-ns ticks between the Windows epoch (1601) and the Unix epoch (1970).
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
// A FILETIME counts 100 ns ticks, so a second is 10,000,000 ticks and one tick is 100 ns.
constexpr int64_t kTicksPerSecond = 10000000;

// Joins the two 32-bit halves, moves the epoch to 1970, then splits the ticks into seconds and a
// nonnegative remainder. For ticks = -5, division gives seconds 0 and rest -5, which the fix-up
// turns into seconds -1 and rest 9999995, that is 999999500 ns.
void SplitFileTime(const FILETIME& time, int64_t& seconds, int32_t& nanos) {
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                             time.dwLowDateTime) -
                        kUnixEpochTicks;
  seconds = ticks / kTicksPerSecond;
  int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  nanos = static_cast<int32_t>(rest * 100);
}

// The inverse of SplitFileTime. Nanoseconds below 100 are dropped by the integer division: seconds
// 0 with nanos 250 gives kUnixEpochTicks + 2.
FILETIME FileTimeOf(int64_t seconds, int32_t nanos) {
  const uint64_t ticks =
      static_cast<uint64_t>(seconds * kTicksPerSecond + nanos / 100 + kUnixEpochTicks);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// Sharing everything lets other openers read, write or delete the file while this handle is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file or folder (FILE_FLAG_BACKUP_SEMANTICS lets folders open too), following links.
UniqueHandle OpenPath(const std::string& path, DWORD access, DWORD disposition) {
  return UniqueHandle(::CreateFileW(Wide(path).c_str(), access, kShareAll, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The size is joined from its high and low halves. The path only goes into the error text.
base::Result<FileStatus> StatusOf(HANDLE file, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info))
    return WindowsError("stat", path, ::GetLastError());
  FileStatus status;
  status.size =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  SplitFileTime(info.ftLastWriteTime, status.mtimeSeconds, status.mtimeNanos);
  status.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return status;
}

// The 64-bit offset is split into the low and high 32-bit fields that ReadFile and WriteFile take
// it from.
OVERLAPPED At(int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return at;
}

}  // namespace

base::Result<FileStatus> StatPath(const std::string& path) {
  // Attribute access is all GetFileInformationByHandle needs. Through OpenPath's backup-semantics
  // flag, folders open here too.
  UniqueHandle file = OpenPath(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (!file.valid()) return WindowsError("stat", path, ::GetLastError());
  return StatusOf(static_cast<HANDLE>(file.get()), path);
}

base::Result<OpenedFile> OpenForReading(const std::string& path) {
  UniqueHandle file = OpenPath(path, GENERIC_READ, OPEN_EXISTING);
  if (!file.valid()) return WindowsError("open", path, ::GetLastError());
  auto status = StatusOf(static_cast<HANDLE>(file.get()), path);
  if (!status.ok()) return status.error();
  // The handle is moved into DescriptorOf. A failed conversion is reported as EMFILE, too many
  // open files.
  UniqueFd fd = DescriptorOf(std::move(file), _O_RDONLY | _O_BINARY);
  if (!fd.valid()) return ErrnoError("open", path, EMFILE);
  return OpenedFile{std::move(fd), status.value()};
}

// Positional reads and writes go through the handle with an explicit offset, so they share no
// file position with anything else, as pread and pwrite do.
base::Error ProbeRead(int fd, int64_t offset) {
  char byte;
  DWORD got = 0;
  OVERLAPPED at = At(offset);
  // A call that succeeds but reads 0 bytes (at the end of the file) also returns no error.
  if (::ReadFile(static_cast<HANDLE>(HandleOf(fd)), &byte, 1, &got, &at)) return {};
  const DWORD error = ::GetLastError();
  // End of file is no error, matching the POSIX version.
  if (error == ERROR_HANDLE_EOF) return {};
  return WindowsError("read", "", error);
}

base::Error RemoveFile(const std::string& path) {
  if (!::DeleteFileW(Wide(path).c_str())) return WindowsError("remove", path, ::GetLastError());
  return {};
}

base::Result<PositionalFile> PositionalFile::OpenReadWrite(const std::string& path) {
  // OPEN_ALWAYS opens an existing file unchanged or creates it, so nothing is truncated. Without
  // backup semantics, a folder fails to open here.
  UniqueHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return WindowsError("open", path, ::GetLastError());
  UniqueFd fd = DescriptorOf(std::move(file), _O_RDWR | _O_BINARY);
  if (!fd.valid()) return ErrnoError("open", path, EMFILE);
  return PositionalFile(std::move(fd));
}

base::Error PositionalFile::WriteAt(const char* data, size_t size, int64_t offset) {
  if (!fd_.valid()) return base::Error("write: file is not open");
  const HANDLE file = static_cast<HANDLE>(HandleOf(fd_.get()));
  while (size > 0) {
    // WriteFile takes a DWORD count, so data goes out in pieces of at most 1 GiB (1u << 30 bytes).
    // For example, 3 GiB takes three calls.
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    OVERLAPPED at = At(offset);
    if (!::WriteFile(file, data, piece, &written, &at))
      return WindowsError("write", "", ::GetLastError());
    // A write of zero bytes would never end the loop, so it fails instead.
    if (written == 0) return base::Error("write: no progress");
    data += written;
    size -= written;
    offset += written;
  }
  return {};
}

base::Error SetFileTimes(const std::string& path, int64_t mtimeSeconds, int32_t mtimeNanos) {
  UniqueHandle file = OpenPath(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
  if (!file.valid()) return WindowsError("chtimes", path, ::GetLastError());
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const FILETIME modified = FileTimeOf(mtimeSeconds, mtimeNanos);
  if (!::SetFileTime(static_cast<HANDLE>(file.get()), nullptr, &now, &modified))
    return WindowsError("chtimes", path, ::GetLastError());
  return {};
}

// Windows names its zones in words ("China Standard Time"), none of them short: the
// abbreviation is the offset, as for zones without letters elsewhere ("+08", "+0530").
ZoneAt LocalZoneAt(int64_t unixSeconds) {
  const __time64_t t = unixSeconds;
  struct tm local {};
  if (::_localtime64_s(&local, &t) != 0) return {0, "UTC"};
  // _mkgmtime64 reads the local fields as if they were UTC, so subtracting the real instant gives
  // the offset east of UTC. Local 08:00 for 00:00 UTC gives 28800.
  const int64_t offset = static_cast<int64_t>(::_mkgmtime64(&local)) - unixSeconds;
  ZoneAt zone;
  zone.offsetSeconds = static_cast<int32_t>(offset);
  // A zero offset is named "UTC" rather than "+00".
  if (offset == 0) {
    zone.abbreviation = "UTC";
    return zone;
  }
  const int64_t magnitude = offset < 0 ? -offset : offset;
  char text[16];
  // The sign goes separately from the magnitude. 19800 seconds is 5 h 30 min, giving "+0530";
  // -18000 gives "-05", with no minutes part.
  const int hours = static_cast<int>(magnitude / 3600);
  const int minutes = static_cast<int>(magnitude % 3600 / 60);
  if (minutes == 0)
    std::snprintf(text, sizeof text, "%c%02d", offset < 0 ? '-' : '+', hours);
  else
    std::snprintf(text, sizeof text, "%c%02d%02d", offset < 0 ? '-' : '+', hours, minutes);
  zone.abbreviation = text;
  return zone;
}

}  // namespace platform
