// The desktop notifier: the module velmo-notify.so (window/notify_module.h), which sends notices
// to the desktop's notification service over the session bus. It is opened only by a run that
// shows its page on a display, so a headless peer never maps GLib.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/shared_library.h"
#include "shell/desktop_notices.h"

struct VelmoNotifyModule;

namespace shell {

// The module's file name, next to the program in the build tree.
inline constexpr const char* kNotifyModuleName = "velmo-notify.so";

// The opened module, started. It stays loaded for the rest of the process.
class Notifier {
 public:
  // Opens the first of `candidates` that exists, checks that it speaks this program's interface
  // and starts it. Kinds as NativeWindow::Load. Choosing a notice's open-folder action opens its
  // folder with the desktop's default application.
  static base::Result<std::unique_ptr<Notifier>> Load(const std::vector<std::string>& candidates);

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  const std::string& path() const { return path_; }
  // Any thread; returns at once. Without a bus or a service the notice is dropped.
  void Show(const Notice& notice) const;

 private:
  struct Loaded {};

 public:
  Notifier(Loaded, platform::SharedLibrary library, const VelmoNotifyModule* module,
           std::string path)
      : library_(std::move(library)), module_(module), path_(std::move(path)) {}

 private:
  // Constant after construction.
  platform::SharedLibrary library_;
  const VelmoNotifyModule* module_;
  std::string path_;
};

}  // namespace shell
