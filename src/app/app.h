// The application object: the commands the desktop page calls through the bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "app/dialogs.h"
#include "base/mutex.h"
#include "base/result.h"
#include "common/process_state.h"
#include "sqlite/store.h"

namespace lanNet {
class Announcer;
class HostExchange;
class HostSync;
}  // namespace lanNet
namespace lanHttp::download {
class AutoResume;
class DownloadEngine;
}  // namespace lanHttp::download

namespace app {

class ShareCommands;
class FolderShares;
class HostCommands;
class DownloadCommands;
class SettingsCommands;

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
  // True when no page will call Init (headless): StartUp runs it instead, and every command
  // that arrives before StartUp has finished waits for it.
  bool startsItself = false;
  // Where the join, share and rename messages go; null: nothing is sent. Must outlive the App.
  lanNet::Announcer* announcer = nullptr;
  // Exchanges host records with one peer over HTTP; null: no peer can be synchronised.
  lanNet::HostSync* hostSync = nullptr;
  // The same exchange without waiting, for the hosts Init synchronises again; null: none is.
  lanNet::HostExchange* hostExchange = nullptr;
  std::string signKey;  // the request-signing key of the peer API; never logged
  // Runs the downloads; null: the download commands fail. Must outlive the App.
  lanHttp::download::DownloadEngine* downloadEngine = nullptr;
  // Continues downloads whose host came back; told of deleted rows. Null: none is. Must
  // outlive the App.
  lanHttp::download::AutoResume* autoResume = nullptr;
  // How long Init waits for the store and the network services before it gives up.
  std::chrono::milliseconds readyTimeout{30000};
  // The system's downloads folder (platform::DownloadsFolder when empty); tests name their own.
  std::function<std::string()> downloadsFolder;
  // The system's language, "zh" or "en" (platform::SystemLanguage when empty); tests name
  // their own.
  std::function<std::string()> systemLanguage;
  // Where the log-in start entry lives (platform::LoginStart's place; empty: the user's own)
  // and the program it starts (empty: platform::ProgramPath()); tests name their own.
  std::string loginStartPlace;
  std::string programPath;
};

// Every command may run on several bridge threads at once. `state`, `store` and `dialogs` must
// outlive the App.
class App {
 public:
  App(AppOptions options, common::ProcessState& state, sqlite::Store& store, app::Dialogs& dialogs);
  ~App();

  // Completes start-up: waits for the services, loads the profile and the own shares,
  // installs this host in the registry, brings the shared folders' shares in step with the
  // folders, checks the clock and announces this host to the group.
  // Keys of the result: "ip", "nick", "shareCount", "timeErr" (all text). Fails when the store
  // never opened or the join message cannot be sent (the steps before stay done). May be called
  // again (a page reload) and repeats it all.
  base::Result<std::map<std::string, std::string>> Init();
  // Init for an instance that starts itself (`startsItself`); afterwards the commands that
  // waited for it run. Called once, on a thread of its own.
  base::Result<std::map<std::string, std::string>> StartUp();

  // The folder the add-share dialog opens in; loaded by Init, updated by AddShare.
  std::string LastShareFolder() const;
  void SetLastShareFolder(std::string folder);

  // The folder a download's save dialog opens in: the one the user chose last (kept in the
  // store) while it exists, else the system's downloads folder. Reads the store.
  std::string DownloadFolder() const;
  // Keeps `folder` as the one to open next time, across restarts; an empty one goes back to
  // the system's. Returns the store's error.
  base::Error RememberDownloadFolder(const std::string& folder);

  // The language of the system the program runs in: "zh" or "en".
  std::string SystemLanguage() const;

  // What the command groups work with.
  const AppOptions& options() const { return options_; }
  common::ProcessState& state() { return state_; }
  sqlite::Store& store() { return store_; }
  app::Dialogs& dialogs() { return dialogs_; }

  // Makes every command callable as window.go.main.App.<Name>.
  void RegisterCommands(CommandRegistry& bridge);

  // Continues a download whose host went away and is back (AutoResume's resume): the page's
  // continue without a dialog, from the same host's same share only, in the resume-only mode.
  base::Result<common::DownLoadHistory> ResumeDownLoad(const common::DownLoadHistory& record);

 private:
  base::Error WaitUntilReady();
  // Returns once no start-up is under way. The wait ends: StartUp is bounded by Init's.
  void WaitForStartUp();

  const AppOptions options_;
  common::ProcessState& state_;
  sqlite::Store& store_;
  app::Dialogs& dialogs_;

  mutable base::Mutex mutex_;
  std::string lastShareFolder_ GUARDED_BY(mutex_);
  bool startingUp_ GUARDED_BY(mutex_);
  base::CondVar startUpDone_;

  // The page's commands by subject; each registers its own.
  std::unique_ptr<ShareCommands> shareCommands_;
  std::unique_ptr<FolderShares> folderShares_;  // after the commands it uses
  std::unique_ptr<HostCommands> hostCommands_;
  std::unique_ptr<DownloadCommands> downloadCommands_;
  std::unique_ptr<SettingsCommands> settingsCommands_;
};

}  // namespace app
