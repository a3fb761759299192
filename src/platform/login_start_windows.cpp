/*
 * Login start is one string value under HKEY_CURRENT_USER's Run key, named by place_. Enabled,
 * Enable and Disable read, write and delete only that value, so changes made elsewhere show up at
 * once.
 */
#include "platform/login_start.h"

#include <windows.h>

#include "platform/win32.h"

namespace platform {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

// Windows starts what the Run key names; there is no desktop entry to write.
std::string AutostartEntry(const std::string& program) {
  // Forward slashes become backslashes, and the quotes keep a path containing spaces as one
  // program.
  std::string path = program;
  for (char& c : path)
    if (c == '/') c = '\\';
  return "\"" + path + "\"";
}

LoginStart::LoginStart(std::string place) : place_(place.empty() ? "Velmo" : place) {}

bool LoginStart::Enabled() const {
  DWORD type = 0;
  DWORD size = 0;
  const LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, Wide(place_).c_str(),
                                        RRF_RT_REG_SZ, &type, nullptr, &size);
  // The size counts the terminating null, so a value holding only an empty string (one wchar_t)
  // counts as off.
  return status == ERROR_SUCCESS && size > sizeof(wchar_t);
}

base::Error LoginStart::Enable(const std::string& program) const {
  const std::wstring command = Wide(AutostartEntry(program));
  const LSTATUS status =
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, Wide(place_).c_str(), REG_SZ, command.c_str(),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return WindowsError("RegSetKeyValue", place_, status);
  return {};
}

base::Error LoginStart::Disable() const {
  const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, Wide(place_).c_str());
  // A missing value already means the start is off, so ERROR_FILE_NOT_FOUND is no error.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    return WindowsError("RegDeleteKeyValue", place_, status);
  return {};
}

}  // namespace platform
