#include <fcntl.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/single_instance.h"
#include "platform/win32.h"

namespace platform {
namespace {

// The same folder reached through a link, with "./" parts or in other letter case must give
// the same lock: Windows file names compare without case.
std::string CanonicalFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(PathFromUtf8(path), ec);
  if (ec) canonical = std::filesystem::absolute(PathFromUtf8(path), ec).lexically_normal();
  std::wstring wide = Wide(Utf8FromPath(canonical));
  if (!wide.empty()) ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return Utf8(wide);
}

uint64_t Fnv1a64(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool IsAbsolute(std::string_view path) {
  return PathFromUtf8(path).is_absolute();
}

}  // namespace

// The user's own temporary folder (under the profile, which only the user may write to) holds
// the lock files unless a runtime folder is given.
base::Result<std::string> RuntimeDirectory(std::string_view xdgRuntimeDir) {
  if (!xdgRuntimeDir.empty() && IsAbsolute(xdgRuntimeDir)) return std::string(xdgRuntimeDir);
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return WindowsError("GetTempPath", "", ::GetLastError());
  const std::string folder = Utf8FromPath(std::filesystem::path(temp) / L"velmo");
  if (!::CreateDirectoryW(Wide(folder).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS)
    return WindowsError("cannot create", folder, ::GetLastError());
  return folder;
}

std::string LockFileName(const std::string& dataDir) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(Fnv1a64(CanonicalFolder(dataDir))));
  return std::string(kInstanceId) + "-" + hash + ".lock";
}

// A byte-range lock with LockFileEx: held per handle, so a second open of the same file fails
// even in this process, and dropped by the system when the handle closes or the process dies.
base::Result<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& dataDir,
                                                             const std::string& runtimeDir) {
  std::string path = runtimeDir + "/" + LockFileName(dataDir);
  UniqueHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return WindowsError("cannot open", path, ::GetLastError());
  OVERLAPPED whole{};
  if (!::LockFileEx(static_cast<HANDLE>(file.get()),
                    LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
      return base::Error(base::ErrorKind::kBusy, std::string(kAlreadyRunning));
    return WindowsError("cannot lock", path, error);
  }
  // Only the lock matters; the process id is not written, since the locked range covers the
  // whole file and a reader could not read it anyway.
  UniqueFd fd = DescriptorOf(std::move(file), _O_RDWR);
  if (!fd.valid()) return base::Error("cannot lock " + path + ": no free descriptor");
  return SingleInstanceLock(std::move(fd), std::move(path));
}

base::Result<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& dataDir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  auto folder = RuntimeDirectory(runtime ? runtime : "");
  if (!folder.ok()) return folder.error();
  return Acquire(dataDir, folder.value());
}

}  // namespace platform
