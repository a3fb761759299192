#include <windows.h>
// The shell's headers after windows.h.
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>

#include "platform/launch.h"
#include "platform/win32.h"

namespace platform {
namespace {

// The shell's calls want COM on the calling thread. Taken for one call and given back after
// it; a thread that already has COM in another model keeps it (and the calls still work).
class ComUse {
 public:
  ComUse() {
    const HRESULT result =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    owned_ = SUCCEEDED(result);
  }
  ~ComUse() {
    if (owned_) ::CoUninitialize();
  }
  ComUse(const ComUse&) = delete;
  ComUse& operator=(const ComUse&) = delete;

 private:
  bool owned_ = false;
};

// A path as the shell reads it: with "\" separators. A URL stays as it is.
std::wstring ShellTarget(const std::string& target) {
  std::wstring wide = Wide(target);
  if (target.find("://") == std::string::npos) std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

// The error of a failed ShellExecuteEx by the code it left, or else by its older result code
// (hInstApp, SE_ERR_*), which some shells set alone.
base::Error OpenerOutcome(DWORD code, INT_PTR result) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
      code == ERROR_BAD_NETPATH || result == SE_ERR_FNF || result == SE_ERR_PNF)
    return base::Error(base::ErrorKind::kNotFound, kOpenerMissingTarget, "opener_missing_target");
  if (code == ERROR_NO_ASSOCIATION || result == SE_ERR_NOASSOC || result == SE_ERR_ASSOCINCOMPLETE)
    return base::Error(base::ErrorKind::kUnavailable, kNoOpener, "no_opener");
  return base::Error(base::ErrorKind::kOther, kOpenerFailed, "opener_failed");
}

// Frees an item list the shell allocated.
struct ItemListFree {
  void operator()(ITEMIDLIST* list) const { ::CoTaskMemFree(list); }
};

}  // namespace

// The default verb of the target's type, as a double click in Explorer would do. No shell
// command line is built: the target is one argument of the call, never parsed. The shell
// reports failures as codes instead of showing its own message boxes.
base::Error OpenWithDefaultApp(const std::string& target) {
  ComUse com;
  const std::wstring file = ShellTarget(target);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (::ShellExecuteExW(&info)) return {};
  const DWORD code = ::GetLastError();
  return OpenerOutcome(code, reinterpret_cast<INT_PTR>(info.hInstApp));
}

// Explorer opens the folder with the file selected. When the file cannot be named to the
// shell (it is gone) or Explorer refuses, the folder itself is opened instead.
base::Error ShowInFolder(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  {
    ComUse com;
    ITEMIDLIST* parsed = nullptr;
    if (SUCCEEDED(::SHParseDisplayName(ShellTarget(path).c_str(), nullptr, &parsed, 0, nullptr))) {
      const std::unique_ptr<ITEMIDLIST, ItemListFree> item(parsed);
      if (SUCCEEDED(::SHOpenFolderAndSelectItems(item.get(), 0, nullptr, 0))) return {};
    }
  }
  return OpenWithDefaultApp(folder);
}

}  // namespace platform
