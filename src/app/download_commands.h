// The page's commands for downloads and the download history.
#pragma once

namespace platform {
class Bridge;
}

namespace app {

class App;

// Every command may run on several bridge threads at once. The App must outlive this object.
class DownloadCommands {
 public:
  explicit DownloadCommands(App& app) : app_(app) {}

  // Makes each command callable as window.go.main.App.<Name>.
  void Register(platform::Bridge& bridge);

 private:
  [[maybe_unused]] App& app_;
};

}  // namespace app
