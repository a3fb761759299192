// The native desktop window: a GTK window whose only content is a WebKitGTK view on the loopback
// bridge, plus the GTK file choosers that page commands open while it runs. The window lives in
// a module of its own (velmo-window.so, see window/window_module.h) that is opened only when a
// window is to be shown, so that a headless peer or one in browser mode never maps the
// toolkits. Without the module the program shows its page in the user's browser instead.
//
// Threads: NativeWindow::Available and Run belong to the process's main thread (GTK is
// initialised on, and afterwards bound to, the thread that first calls either). The Dialogs
// from MakeDialogs may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/dialogs.h"
#include "base/result.h"
#include "platform/shared_library.h"

struct VelmoWindowModule;

namespace shell {

// The module's file name, next to the program in the build tree.
inline constexpr const char* kWindowModuleName = "velmo-window.so";

struct WindowOptions {
  // The page to show, normally the bridge URL with its token. The window has no address bar,
  // so the token in it stays inside this process.
  std::string url;
  // Runs on the GTK thread when the user closes the window. It is expected to take the
  // services down and end the process; if it returns, the window closes and Run returns.
  // May be empty.
  std::function<void()> onClose;
  // Runs on the GTK thread with the local paths of files and folders dropped on the window
  // (never empty); it must hand the work elsewhere and return. Empty: drops go to the page.
  std::function<void(std::vector<std::string> paths)> onDrop;
};

// True when $DISPLAY or $WAYLAND_DISPLAY is set and not empty: only then is a window worth
// loading.
bool DisplayPresent();

// Where the module is looked for, in order, for a program in `programDir`: beside it (the build
// tree), then in the package's private library folder (`programDir`/../VELMO_MODULE_DIR, e.g.
// /usr/bin/../lib/x86_64-linux-gnu/velmo).
std::vector<std::string> WindowModuleCandidates(const std::string& programDir);
// The same places for the module file named `name`.
std::vector<std::string> ModuleCandidates(const std::string& programDir, const std::string& name);

// The first of `candidates` that exists, opened, with its entry point `symbol` and its path; a
// kNotFound error when none exists, any other error when one exists but cannot serve (`what`
// names the module in it).
struct OpenedModule {
  platform::SharedLibrary library;
  void* entry = nullptr;
  std::string path;
};
base::Result<OpenedModule> OpenModule(const std::vector<std::string>& candidates,
                                      const char* symbol, const std::string& what);

// The opened module. It stays loaded for the rest of the process.
class NativeWindow {
 public:
  // Opens the first of `candidates` that exists and checks that it speaks this program's
  // interface. Kinds: kNotFound when none of them exists; kOther when the loader refuses the
  // module (a toolkit library missing, say) or it is of another interface version.
  static base::Result<std::unique_ptr<NativeWindow>> Load(
      const std::vector<std::string>& candidates);

  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  // The file the module was opened from.
  const std::string& path() const { return path_; }
  // The toolkit versions the module runs on, e.g. "GTK 3.24.38, WebKitGTK 2.44.2".
  std::string Describe() const;
  // True when a display is set and GTK initialises on it.
  bool Available() const;
  // Opens the window titled "Velmo" (1024 x 768, background rgb(27,38,54)) on `options.url` and
  // runs the GTK main loop until the window is closed. `options` must outlive the call.
  // Returns 0 after the window has closed, 1 when the window could not be started.
  int Run(const WindowOptions& options) const;
  // GTK file choosers for page commands: each call blocks the calling thread until the user
  // answers. A cancel, or the window closing while a dialog is open, gives
  // app::DialogCanceled(); calls made while the window is not running fail at once with
  // another error. The dialogs use this object, which must outlive them.
  std::unique_ptr<app::Dialogs> MakeDialogs() const;

 private:
  // Lets only Load make one, while std::make_unique can still reach the constructor.
  struct Loaded {};

 public:
  NativeWindow(Loaded, platform::SharedLibrary library, const VelmoWindowModule* module,
               std::string path)
      : library_(std::move(library)), module_(module), path_(std::move(path)) {}

 private:
  // Constant after construction.
  platform::SharedLibrary library_;
  const VelmoWindowModule* module_;
  std::string path_;
};

}  // namespace shell
