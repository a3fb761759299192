/*
 * Loads the window module and bridges its C callbacks to the program. OpenModule tries each
 * candidate path in turn, and NativeWindow::Load calls the entry found, checks the interface
 * version and installs the log callback. Run passes plain function pointers with addresses inside
 * WindowOptions as context, which CallOnClose and CallOnDrop cast back. ModuleDialogs wraps the
 * module's file choosers, collecting paths through CollectPath and mapping outcome codes to
 * errors.
 */
#include "shell/window.h"

#include <cstdlib>
#include <utility>

#include "platform/log.h"
#include "shell/dropped_paths.h"
#include "window/window_module.h"

namespace shell {
namespace {

void LogFromModule(const char* line) {
  platform::LogError(line);
}

// Appends one path to the vector passed as `context`.
void CollectPath(void* context, const char* path) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(path);
}

class ModuleDialogs final : public app::Dialogs {
 public:
  explicit ModuleDialogs(const VelmoWindowModule* module) : module_(module) {}

  base::Result<std::vector<std::string>> OpenFiles(const std::string& initialDir) override {
    std::vector<std::string> paths;
    if (auto error = ErrorOf(module_->openFiles(initialDir.c_str(), CollectPath, &paths)))
      return error;
    return paths;
  }
  base::Result<std::string> SaveFile(const std::string& proposedPath) override {
    std::vector<std::string> paths;
    if (auto error = ErrorOf(module_->saveFile(proposedPath.c_str(), CollectPath, &paths)))
      return error;
    // A chosen outcome with no path is still a cancel for the caller.
    if (paths.empty()) return app::DialogCanceled();
    return std::move(paths.front());
  }
  void CancelAll() override { module_->cancelAll(); }

 private:
  // VELMO_DIALOG_CHOSEN gives an empty error, which the callers' `if (auto error = ...)` treats as
  // success; every code other than a missing window reads as a cancel.
  static base::Error ErrorOf(int outcome) {
    switch (outcome) {
      case VELMO_DIALOG_CHOSEN:
        return {};
      case VELMO_DIALOG_NO_WINDOW:
        return base::Error(base::ErrorKind::kUnavailable, "native window is not running");
      default:
        return app::DialogCanceled();
    }
  }

  const VelmoWindowModule* module_;
};

void CallOnClose(void* context) {
  const auto* onClose = static_cast<const std::function<void()>*>(context);
  // onClose may be empty, so it is tested before the call.
  if (*onClose) (*onClose)();
}

// Only what names local files reaches the program; a drop of nothing else is dropped here.
void CallOnDrop(void* context, const char* uriList) {
  const auto* options = static_cast<const WindowOptions*>(context);
  // A null list reads as empty, which yields no paths, so onDrop is not called.
  std::vector<std::string> paths = LocalPathsOfUriList(uriList == nullptr ? "" : uriList);
  if (!paths.empty() && options->onDrop) options->onDrop(std::move(paths));
}

}  // namespace

bool DisplayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::vector<std::string> WindowModuleCandidates(const std::string& programDir) {
  return ModuleCandidates(programDir, kWindowModuleName);
}

std::vector<std::string> ModuleCandidates(const std::string& programDir, const std::string& name) {
  // For "/usr/bin" and "velmo-window.so": "/usr/bin/velmo-window.so", then "/usr/bin/../"
  // VELMO_MODULE_DIR "/velmo-window.so", the macro pasted in as a string literal.
  return {programDir + "/" + name, programDir + "/../" VELMO_MODULE_DIR "/" + name};
}

base::Result<OpenedModule> OpenModule(const std::vector<std::string>& candidates,
                                      const char* symbol, const std::string& what) {
  // Returned as is only for an empty list; otherwise it ends as the last candidate's own not-found
  // error.
  base::Error notFound(base::ErrorKind::kNotFound, "no " + what);
  for (const std::string& path : candidates) {
    auto library = platform::SharedLibrary::Open(path);
    if (!library.ok()) {
      // Only a missing file moves on to the next candidate; a file that exists but will not load,
      // or lacks `symbol`, ends the search.
      if (library.error().kind() == base::ErrorKind::kNotFound) {
        notFound = library.error();
        continue;
      }
      return library.error();
    }
    void* entry = library.value().Symbol(symbol);
    if (entry == nullptr) return base::Error(path + ": not a " + what);
    return OpenedModule{std::move(library).value(), entry, path};
  }
  return notFound;
}

base::Result<std::unique_ptr<NativeWindow>> NativeWindow::Load(
    const std::vector<std::string>& candidates) {
  auto opened = OpenModule(candidates, VELMO_WINDOW_ENTRY, "window module");
  if (!opened.ok()) return opened.error();
  OpenedModule& found = opened.value();
  const VelmoWindowModule* module = reinterpret_cast<VelmoWindowEntry>(found.entry)();
  // The entry returns the module's function table; a null table or another abi value is refused
  // before any of its functions is called.
  if (module == nullptr || module->abi != VELMO_WINDOW_ABI)
    return base::Error(found.path + ": a window module of another version");
  module->setLog(LogFromModule);
  return std::make_unique<NativeWindow>(Loaded{}, std::move(found.library), module,
                                        std::move(found.path));
}

std::string NativeWindow::Describe() const {
  return module_->describe();
}

bool NativeWindow::Available() const {
  return module_->available() != 0;
}

int NativeWindow::Run(const WindowOptions& options) const {
  if (options.onDrop) {
    // The module hands the pointer back to CallOnDrop only, which reads through it.
    void* onDrop = const_cast<WindowOptions*>(&options);
    module_->setDropSink(CallOnDrop, onDrop);
  }
  // The module hands the pointer back to CallOnClose only, which reads through it.
  void* onClose = const_cast<std::function<void()>*>(&options.onClose);
  return module_->run(options.url.c_str(), CallOnClose, onClose);
}

std::unique_ptr<app::Dialogs> NativeWindow::MakeDialogs() const {
  return std::make_unique<ModuleDialogs>(module_);
}

}  // namespace shell
