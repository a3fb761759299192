// The page's commands about hosts: the host list, remote shares, synchronising, renaming and this
// host's own address, name and signing values.
#pragma once

namespace platform {
class Bridge;
}

namespace app {

class App;

// Every command may run on several bridge threads at once. The App must outlive this object.
class HostCommands {
 public:
  explicit HostCommands(App& app) : app_(app) {}

  // Makes each command callable as window.go.main.App.<Name>.
  void Register(platform::Bridge& bridge);

 private:
  [[maybe_unused]] App& app_;
};

}  // namespace app
