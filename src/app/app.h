// The application object: the commands the desktop page calls through the bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/process_state.h"
#include "common/result.h"
#include "platform/dialogs.h"
#include "sqlite/store.h"

namespace platform {
class Bridge;
}

namespace app {

// Where the clock check asks; a port may follow the host ("127.0.0.1:1123") so tests can point
// it at a fake server without privileges.
struct TimeServer {
  std::string host;
  uint16_t port = 123;
  static TimeServer Parse(const std::string& setting);
};

struct AppOptions {
  std::string RunPath;  // the data folder: store, log and share folder live here
  TimeServer timeServer;
  std::chrono::milliseconds ntpTimeout{5000};
  // The local clock the clock check compares with; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Announces this host to the group (the multicast join message); empty: nothing to send.
  std::function<common::Error()> joinGroup;
  // How long Init waits for the store and the network services before it gives up.
  std::chrono::milliseconds readyTimeout{30000};
};

// Every command may run on several bridge threads at once. `state`, `store` and `dialogs` must
// outlive the App.
class App {
 public:
  App(AppOptions options, common::ProcessState& state, sqlite::Store& store,
      platform::Dialogs& dialogs);

  // Completes start-up: waits for the services, loads the profile and the own shares,
  // installs this host in the registry, checks the clock and announces this host to the group.
  // Keys of the result: "ip", "nick", "shareCount", "timeErr" (all text). Fails when the store
  // never opened or the join message cannot be sent (the steps before stay done). May be called
  // again (a page reload) and repeats it all.
  common::Result<std::map<std::string, std::string>> Init();

  // The folder the add-share dialog opens in; loaded by Init, updated by AddShare.
  std::string LastShareFolder() const;

  // Makes every command callable as window.go.main.App.<Name>.
  void RegisterCommands(platform::Bridge& bridge);

 private:
  common::Error WaitUntilReady();

  const AppOptions options_;
  common::ProcessState& state_;
  sqlite::Store& store_;
  platform::Dialogs& dialogs_;

  mutable std::mutex mutex_;  // guards lastShareFolder_
  std::string lastShareFolder_;
};

}  // namespace app
