/*
 * Implements the Windows seam. Text is converted with the Win32 UTF-8 code page calls, paths pass
 * through u8string so no ANSI code page applies, and errors pair a kind from GetLastError with the
 * system's own message text. UniqueHandle closes its handle once, unless DescriptorOf hands it to
 * the C runtime.
 */
#include "platform/win32.h"

#include <io.h>
#include <windows.h>

namespace platform {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The first call only measures and the second fills a string of exactly that size; a failed
  // measure gives 0 and so an empty result.
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), needed);
  return wide;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), needed, nullptr, nullptr);
  return utf8;
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  // The generic form turns separators into "/", e.g. "C:\a\b" becomes "C:/a/b".
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

base::ErrorKind KindOfWindowsError(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:  // a name the file system cannot hold names nothing there
    case ERROR_BAD_NETPATH:
      return base::ErrorKind::kNotFound;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return base::ErrorKind::kDiskFull;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return base::ErrorKind::kNoPermission;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return base::ErrorKind::kBusy;
    default:
      return base::ErrorKind::kOther;
  }
}

base::Error WindowsError(std::string_view what, std::string_view path, unsigned long code) {
  std::string text(what);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  wchar_t* message = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its pointer in `message`, hence
  // the cast of its address and the LocalFree below.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&message),
      0, nullptr);
  if (length > 0 && message != nullptr) {
    std::wstring_view reason(message, length);
    // System messages end in a period and a line break; trimming them lets the reason end the
    // one-line "what path: reason" text.
    while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' ||
                               reason.back() == L'.' || reason.back() == L' '))
      reason.remove_suffix(1);
    text += Utf8(reason);
  } else {
    // A code with no system text still gives a line, e.g. code 12345 gives "…: error 12345".
    text += "error " + std::to_string(code);
  }
  if (message != nullptr) ::LocalFree(message);
  return base::Error(KindOfWindowsError(code), std::move(text));
}

bool UniqueHandle::valid() const {
  return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
}

void* UniqueHandle::Release() {
  void* handle = handle_;
  handle_ = nullptr;
  return handle;
}

void UniqueHandle::Reset(void* handle) {
  // Both null and INVALID_HANDLE_VALUE are skipped, so resetting an empty owner closes nothing.
  if (valid()) ::CloseHandle(handle_);
  handle_ = handle;
}

UniqueFd DescriptorOf(UniqueHandle file, int openFlags) {
  if (!file.valid()) return UniqueFd();
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), openFlags);
  if (fd < 0) return UniqueFd();  // `file` still owns the handle and closes it
  // Only after success does the descriptor own the handle; releasing it keeps `file`'s destructor
  // from closing it a second time.
  file.Release();
  return UniqueFd(fd);
}

void* HandleOf(int fd) {
  // Nothing is opened or duplicated, so the value stays usable only while fd is open.
  return reinterpret_cast<void*>(::_get_osfhandle(fd));
}

}  // namespace platform
