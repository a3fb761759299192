/*
 * Implements the file calls and the entry lookup on Windows. Files are opened with CreateFileW on
 * UTF-16 paths, shared for reading, writing and deletion, then handed to the C library as
 * descriptors; later calls take the system handle back from the descriptor and use Win32 calls on
 * it. Times convert between 100-ns ticks since 1601 and milliseconds since 1970, and Win32
 * failures become errors through WindowsError.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_calls.h"
#include "platform/part_file.h"
#include "platform/system_error.h"
#include "platform/win32.h"

namespace platform {
namespace {

// 100-ns ticks between the Windows epoch (1601) and the Unix epoch (1970).
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
constexpr int64_t kTicksPerMs = 10000;

// Whole milliseconds since the Unix epoch, floored.
int64_t UnixMsOf(const FILETIME& time) {
  // FILETIME holds the 64-bit tick count as two 32-bit halves, joined here high half first.
  const auto ticks =
      static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  const int64_t sinceUnix = ticks - kUnixEpochTicks;
  int64_t ms = sinceUnix / kTicksPerMs;
  // Division truncates toward zero, so a time before 1970 is moved down one: -1 tick gives -1 ms,
  // not 0.
  if (sinceUnix % kTicksPerMs < 0) --ms;
  return ms;
}

FILETIME FileTimeOfMs(int64_t ms) {
  // The reverse of UnixMsOf: 1 ms after the Unix epoch is 116444736000000000 + 10,000 ticks.
  const auto ticks = static_cast<uint64_t>(ms * kTicksPerMs + kUnixEpochTicks);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// Others may read, and move or remove the file while it is open, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE HandleOfFd(int fd) {
  return static_cast<HANDLE>(HandleOf(fd));
}

}  // namespace

std::optional<EntryFacts> LookUpEntry(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &info)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    // Any failure but a missing file or path still returns facts, so the entry counts as present.
    return EntryFacts{};
  }
  EntryFacts facts;
  // A link (reparse point) is described as itself, never as the file it leads to.
  facts.regular =
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  // The size also comes as two 32-bit halves joined into one 64-bit count.
  facts.size =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  facts.mtimeMs = UnixMsOf(info.ftLastWriteTime);
  return facts;
}

namespace file_calls {

std::filesystem::path PathOf(const std::string& utf8) {
  return PathFromUtf8(utf8);
}

std::string NameOf(const std::filesystem::path& path) {
  return Utf8FromPath(path.filename());
}

base::Error MakeFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(PathFromUtf8(folder), ec);
  if (ec) return base::Error(KindOfErrorCode(ec), "mkdir " + folder + ": " + ec.message());
  return {};
}

bool EntryExists(const std::string& path) {
  // GetFileAttributesW describes a final link as itself, as lstat does; any failure, not only a
  // missing entry, gives false.
  return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

base::Result<UniqueFd> OpenToRead(const std::string& path, Links links) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a final link itself rather than its target, so the check
  // below can refuse it.
  if (links == Links::kRefuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  UniqueHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                  OPEN_EXISTING, flags, nullptr));
  if (!file.valid()) return WindowsError("open", path, ::GetLastError());
  if (links == Links::kRefuse) {
    // Opened as itself, a link is not the file to read.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(static_cast<HANDLE>(file.get()), &info))
      return WindowsError("open", path, ::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return WindowsError("open", path, ERROR_CANT_ACCESS_FILE);
  }
  // The handle goes to DescriptorOf; an invalid result is reported as EMFILE, too many open files.
  UniqueFd fd = DescriptorOf(std::move(file), _O_RDONLY | _O_BINARY);
  if (!fd.valid()) return ErrnoError("open", path, EMFILE);
  return fd;
}

base::Result<UniqueFd> OpenToWrite(const std::string& path, Creation creation) {
  DWORD access = GENERIC_WRITE;
  // CREATE_NEW fails when the name is taken; it is the kNew case, which the switch leaves as it
  // is.
  DWORD disposition = CREATE_NEW;
  int flags = _O_WRONLY | _O_BINARY;
  switch (creation) {
    case Creation::kNew:
      break;
    case Creation::kReplaceOwner:
      // CREATE_ALWAYS creates the file or empties an existing one, as O_TRUNC does.
      disposition = CREATE_ALWAYS;
      break;
    case Creation::kAppendOwner:
      // Append-only access: the system puts every write at the end.
      access = FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
      // OPEN_ALWAYS creates the file or keeps an existing one with its contents.
      disposition = OPEN_ALWAYS;
      flags |= _O_APPEND;
      break;
  }
  UniqueHandle file(::CreateFileW(Wide(path).c_str(), access, kShareAll, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    // For kNew a taken name gives an invalid descriptor and no error, as on POSIX.
    if (creation == Creation::kNew && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS))
      return UniqueFd();
    return WindowsError("open", path, error);
  }
  UniqueFd fd = DescriptorOf(std::move(file), flags);
  if (!fd.valid()) return ErrnoError("open", path, EMFILE);
  return fd;
}

int Duplicate(int fd) {
  return ::_dup(fd);
}

base::Error WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  const HANDLE file = HandleOfFd(fd);
  while (size > 0) {
    // WriteFile takes a DWORD count, so a large buffer goes in pieces of at most 2^30 bytes: 3 GiB
    // takes three calls.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data, piece, &written, nullptr))
      return WindowsError("write", path, ::GetLastError());
    // A write that succeeds with nothing written would loop forever, so it ends in an error
    // instead.
    if (written == 0) return base::Error("write " + path + ": no progress");
    data += written;
    size -= written;
  }
  return {};
}

base::Result<std::size_t> ReadFull(int fd, char* data, std::size_t size, const std::string& path) {
  const HANDLE file = HandleOfFd(fd);
  std::size_t got = 0;
  while (got < size) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(file, data + got, piece, &n, nullptr)) {
      const DWORD error = ::GetLastError();
      // ERROR_HANDLE_EOF is the end of the file, treated like a read of 0 bytes.
      if (error == ERROR_HANDLE_EOF) break;
      return WindowsError("read", path, error);
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

base::Result<int64_t> SizeOf(int fd, const std::string& path) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(HandleOfFd(fd), &size)) return WindowsError("stat", path, ::GetLastError());
  return static_cast<int64_t>(size.QuadPart);
}

base::Error SetTimes(int fd, const std::string& path, int64_t mtimeMs) {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const FILETIME modified = FileTimeOfMs(mtimeMs);
  // The null pointer leaves the creation time unchanged; the access time becomes now and the last
  // write time mtimeMs.
  if (!::SetFileTime(HandleOfFd(fd), nullptr, &now, &modified))
    return WindowsError("chtimes", path, ::GetLastError());
  return {};
}

base::Error SyncToDisk(int fd, const std::string& path) {
  if (!::FlushFileBuffers(HandleOfFd(fd))) return WindowsError("sync", path, ::GetLastError());
  return {};
}

// MOVEFILE_REPLACE_EXISTING lets the move replace a file standing at to, as rename does on POSIX.
base::Error Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return WindowsError("rename", to, ::GetLastError());
  return {};
}

// Without MOVEFILE_REPLACE_EXISTING the system refuses a taken name in the same step as the
// move, as renameat2's RENAME_NOREPLACE does.
base::Result<bool> MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), 0)) return true;
  const DWORD error = ::GetLastError();
  // Either code reports a taken name; in both cases nothing moved.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  return WindowsError("rename", to, error);
}

void RemoveQuietly(const std::string& path) {
  ::DeleteFileW(Wide(path).c_str());
}

}  // namespace file_calls
}  // namespace platform
