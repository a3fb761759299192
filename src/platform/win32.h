// The Windows side of the seam: text is UTF-8 everywhere in the program and UTF-16 only at the
// wide Windows calls, and Windows error codes become errors with a kind here, as errno values
// do in system_error.h. Only the Windows build has these.
#pragma once

#ifdef _WIN32

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace platform {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// A path from UTF-8 text (the narrow constructor would read the ANSI code page) and back to
// UTF-8 with "/" separators.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

// The kind of a failure reported as this GetLastError code: missing files and folders are
// kNotFound, a full disk kDiskFull, refused access kNoPermission, a file locked by another
// process kBusy; anything else kOther.
base::ErrorKind KindOfWindowsError(unsigned long code);

// "<what> <path>: <the system's reason>" with the code's kind.
base::Error WindowsError(std::string_view what, std::string_view path, unsigned long code);

// Owner of one Windows handle (HANDLE, kept as void* so that users need not include
// <windows.h>): closed exactly once. Invalid is both null and INVALID_HANDLE_VALUE.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  void* get() const { return handle_; }
  bool valid() const;
  void* Release();
  void Reset(void* handle = nullptr);

 private:
  void* handle_ = nullptr;
};

// Hands an open file handle to the C library as a descriptor (which then owns it), so that
// the descriptor-based seams (UniqueFd) hold Windows files too. An invalid UniqueFd when the
// C library's table is full; the handle is closed then.
UniqueFd DescriptorOf(UniqueHandle file, int openFlags);

// The handle under a descriptor (owned by the descriptor), or INVALID_HANDLE_VALUE.
void* HandleOf(int fd);

}  // namespace platform

#endif  // _WIN32
