#include <windows.h>

#include <utility>

#include "platform/shared_library.h"
#include "platform/win32.h"

namespace platform {

base::Result<SharedLibrary> SharedLibrary::Open(const std::string& path) {
  const std::wstring wide = Wide(path);
  // The loader's own message does not tell a missing file from a broken one.
  if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES)
    return WindowsError("cannot open", path, ::GetLastError());
  // Only the folder of the module itself and the system's are searched for its dependencies.
  HMODULE module = ::LoadLibraryExW(
      wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    base::Error error = WindowsError("cannot load", path, ::GetLastError());
    return base::Error(error.text());  // a file that is there but refused: kOther
  }
  return SharedLibrary(static_cast<void*>(module));
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

// Modules stay loaded until the process ends (see the header), so dropping a handle frees
// nothing.
SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) handle_ = std::exchange(other.handle_, nullptr);
  return *this;
}

SharedLibrary::~SharedLibrary() = default;

void* SharedLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace platform
