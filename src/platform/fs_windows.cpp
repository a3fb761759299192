/*
 * Implements the same path helpers on Windows, converting between UTF-8 strings and wide system
 * paths through the win32 helpers. The program folder comes from the loader's module file name,
 * with argv[0] only as a fallback. Writability is judged by creating a probe file instead of
 * reading access lists, and ChooseDataDirectory also excludes folders holding the installer's
 * marker file before falling back to %LOCALAPPDATA% or the profile's AppData/Local.
 * WriteOwnerOnlyFile writes a temporary file created with an owner-only access list and moves it
 * over the target.
 */
#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/win32.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Folds "." and ".." on the text alone, so links and junctions are not followed.
std::string Normalize(const fs::path& absolutePath) {
  std::string normal = Utf8FromPath(absolutePath.lexically_normal());
  while (normal.size() > 3 && normal.back() == '/') normal.pop_back();  // keeps "C:/"
  return normal;
}

// fs::absolute prefixes a relative path with the current directory, which is where this can fail;
// an absolute path comes back only normalized.
base::Result<std::string> MakeAbsolute(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(PathFromUtf8(path), ec);
  if (ec) return base::Error("cannot read the current directory: " + ec.message());
  return Normalize(absolute);
}

// Upper-cases the wide form with the system's rules, so folder names compare without regard to
// case, non-ASCII letters included.
std::string Upper(std::string_view utf8) {
  std::wstring wide = Wide(utf8);
  if (!wide.empty()) ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return Utf8(wide);
}

// _wgetenv reads the wide environment, so non-ASCII values survive the conversion; an unset
// variable gives "".
std::string Environment(const char* name) {
  const wchar_t* value = ::_wgetenv(Wide(name).c_str());
  return value ? Utf8(value) : std::string();
}

// Whether this user may create files in `path`: Windows' access rules (inherited entries,
// groups, privileges) are the system's to judge, so a probe file is made and dropped.
bool IsWritableFolder(const std::string& path) {
  if (path.empty() || !IsFolder(path)) return false;
  const std::string probe = path + "/.velmo-write-probe-" + std::to_string(::GetCurrentProcessId());
  // CREATE_NEW fails when the name exists, so no existing file is touched, and
  // FILE_FLAG_DELETE_ON_CLOSE removes the probe once the handle closes at the end of this
  // function.
  UniqueHandle file(::CreateFileW(Wide(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  return file.valid();
}

}  // namespace

bool FileExists(const std::string& path) {
  if (::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return ::GetLastError() == ERROR_ALREADY_EXISTS;
}

bool IsFolder(const std::string& path) {
  std::error_code ignored;
  return !path.empty() && fs::is_directory(PathFromUtf8(path), ignored);
}

std::string ProgramPath() {
  std::wstring module(MAX_PATH, L'\0');
  // Starts with MAX_PATH characters; a result that fills the buffer may be cut short, so the
  // buffer doubles and the call repeats until the length fits; 0 means the system gave no name.
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (length == 0) return {};
    if (length < module.size()) {
      module.resize(length);
      return Normalize(fs::path(module));
    }
    module.resize(module.size() * 2);
  }
}

// The folder of the program file as the loader found it; `argv0` only when that fails.
std::string GetCurrentDirectory(std::string_view argv0) {
  if (const std::string program = ProgramPath(); !program.empty())
    return Normalize(PathFromUtf8(program).parent_path());
  std::string path(argv0);
  for (char& c : path)
    if (c == '\\') c = '/';
  const size_t slash = path.rfind('/');
  // The folder part keeps its final slash, so "C:/velmo.exe" gives the root "C:/" itself;
  // Normalize strips the slash from longer folders.
  auto absolute = MakeAbsolute(slash == std::string::npos ? "." : path.substr(0, slash + 1));
  if (!absolute.ok()) {
    std::printf("%s\n", absolute.error().text().c_str());
    std::fflush(stdout);
    return {};
  }
  return absolute.value();
}

base::Error MakeFolder(const std::string& path) {
  if (!::CreateDirectoryW(Wide(path).c_str(), nullptr))
    return WindowsError("create folder", path, ::GetLastError());
  return {};
}

// The file gets a protected access list that grants its owner, and nobody else, access, so it
// is private from its creation on whatever the folder would pass down.
base::Error WriteOwnerOnlyFile(const std::string& path, std::string_view text) {
  // The process id keeps concurrent writers apart; a stale temporary is deleted first because
  // CREATE_NEW would refuse it.
  const std::string temporary = path + ".tmp" + std::to_string(::GetCurrentProcessId());
  ::DeleteFileW(Wide(temporary).c_str());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The system allocates the descriptor; it is freed with LocalFree right after the create call,
  // whether that succeeded or not.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return WindowsError("security descriptor", "", ::GetLastError());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  UniqueHandle file(::CreateFileW(Wide(temporary).c_str(), GENERIC_WRITE, 0, &attributes,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Saved before LocalFree, which may change the last-error value.
  const DWORD createError = ::GetLastError();
  ::LocalFree(descriptor);
  if (!file.valid()) return WindowsError("create", temporary, createError);
  DWORD written = 0;
  bool ok = ::WriteFile(static_cast<HANDLE>(file.get()), text.data(),
                        static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size();
  DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  // The handle is closed before the move, since a file held open with no sharing cannot be moved;
  // MOVEFILE_WRITE_THROUGH makes the move return only once it is flushed.
  file.Reset();
  if (ok && ::MoveFileExW(Wide(temporary).c_str(), Wide(path).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  // Only a failed move replaces the error; a failed write keeps the one saved above.
  if (ok) error = ::GetLastError();
  ::DeleteFileW(Wide(temporary).c_str());
  return WindowsError("write", path, error);
}

bool IsInstalledProgramFolder(const std::string& folder) {
  std::error_code ec;
  // Only a regular file under the marker's name counts; a folder of that name or an unreadable
  // folder does not.
  return fs::is_regular_file(PathFromUtf8(folder) / kInstalledMarker, ec);
}

// Program Files (both) and the Windows folder hold programs of every user, never a user's data.
bool IsSystemProgramFolder(std::string_view folder) {
  const std::string upper = Upper(folder);
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "SystemRoot"}) {
    std::string prefix = Environment(name);
    if (prefix.empty()) continue;
    // Brought into the same form as the folder and stripped of trailing slashes, so the boundary
    // check below works: "C:/Program Files (x86)/x" is not matched by "C:/PROGRAM FILES", whose
    // next character is a space, but is matched by "C:/PROGRAM FILES (X86)".
    prefix = Upper(Utf8FromPath(PathFromUtf8(prefix)));
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (upper.compare(0, prefix.size(), prefix) != 0) continue;
    if (upper.size() == prefix.size() || upper[prefix.size()] == '/') return true;
  }
  return false;
}

// On Windows the per-user data root stands in `xdgDataHome` (%LOCALAPPDATA%) and the profile
// in `home` (%USERPROFILE%).
base::Result<std::string> ChooseDataDirectory(const DataDirectoryInputs& inputs) {
  std::error_code ec;
  if (!inputs.override.empty()) {
    auto folder = MakeAbsolute(inputs.override);
    if (!folder.ok()) return folder.error();
    fs::create_directories(PathFromUtf8(folder.value()), ec);
    if (ec) return base::Error("cannot create " + folder.value() + ": " + ec.message());
    return folder;
  }
  // Unlike the POSIX side, an installed copy is passed over even when its folder is writable.
  if (!IsSystemProgramFolder(inputs.programDir) && !IsInstalledProgramFolder(inputs.programDir) &&
      IsWritableFolder(inputs.programDir))
    return MakeAbsolute(inputs.programDir);

  std::string base;
  if (!inputs.xdgDataHome.empty() && PathFromUtf8(inputs.xdgDataHome).is_absolute()) {
    base = inputs.xdgDataHome;
  } else if (!inputs.home.empty() && PathFromUtf8(inputs.home).is_absolute()) {
    base = inputs.home + "/AppData/Local";
  } else {
    return base::Error(
        "no data folder: the program folder is not writable and LOCALAPPDATA is unset");
  }
  const std::string folder = Normalize(PathFromUtf8(base) / "velmo");
  // Created with default security, so the folder takes the access that its parent passes down.
  fs::create_directories(PathFromUtf8(folder), ec);
  if (ec) return base::Error("cannot create " + folder + ": " + ec.message());
  if (!IsWritableFolder(folder)) return base::Error("cannot write to " + folder);
  return folder;
}

base::Result<std::string> ChooseDataDirectory(const std::string& programDir,
                                              const std::string& override) {
  return ChooseDataDirectory(DataDirectoryInputs{programDir, override, Environment("LOCALAPPDATA"),
                                                 Environment("USERPROFILE")});
}

}  // namespace platform
