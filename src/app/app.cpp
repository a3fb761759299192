/*
 * Implements the App: Init waits for the store and the network services within `readyTimeout`,
 * then loads the profile and this host's shares into the host registry, starts the shared-folder
 * check, checks the clock and sends the join message. StartUp runs Init for a self-starting
 * instance, then clears `startingUp_` and wakes every command that waited for it. Every page
 * command is registered through AfterStartUp, so each one blocks in WaitForStartUp until that
 * start-up ends. `mutex_` guards `lastShareFolder_` and `startingUp_`, and the command groups call
 * back into App for the store, the folders, the language and resuming.
 */
#include "app/app.h"

#include <memory>
#include <thread>

#include "app/download_commands.h"
#include "app/folder_shares.h"
#include "app/host_commands.h"
#include "app/settings_commands.h"
#include "app/share_commands.h"
#include "base/mutex.h"
#include "common/records_json.h"
#include "lanNet/announcer.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/language.h"
#include "platform/log.h"
#include "platform/ntp.h"
#include "platform/user_folders.h"
#include "sqlite/settings.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Registers each command so that it first waits for a start-up under way: the command line
// used right after the program starts then finds this host set up instead of an error.
class AfterStartUp final : public CommandRegistry {
 public:
  AfterStartUp(CommandRegistry& target, std::function<void()> waitForStartUp)
      : target_(target), waitForStartUp_(std::move(waitForStartUp)) {}

  void RegisterCommand(std::string name, Command command) override {
    // The wrapper keeps its own copy of the wait function, so the command still works after this
    // registry, a local in RegisterCommands, is gone.
    target_.RegisterCommand(std::move(name), [wait = waitForStartUp_, command = std::move(command)](
                                                 const nlohmann::ordered_json& args) {
      // When `startsItself` is false, `startingUp_` starts out false and this returns at once.
      wait();
      return command(args);
    });
  }

 private:
  CommandRegistry& target_;
  std::function<void()> waitForStartUp_;
};

// Shown when the store never opened: without it there is nothing to share or remember.
constexpr const char* kStoreNotReady = "本地数据库未能打开，请查看日志后重启程序。";
constexpr const char* kServicesNotReady = "网络服务未能启动，请查看日志后重启程序。";

}  // namespace

TimeServer TimeServer::Parse(const std::string& setting) {
  TimeServer server{setting, 123};
  auto colon = setting.rfind(':');
  if (colon == std::string::npos || setting.find(':') != colon) return server;  // no or IPv6
  const std::string port = setting.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return server;
  // stoul cannot throw here because the port is one to five digits.
  const unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) return server;
  return {setting.substr(0, colon), static_cast<uint16_t>(value)};
}

// Members are initialised in declaration order, so `options_` is set before `startingUp_` reads
// it, and `shareCommands_` exists before `folderShares_` is given it.
App::App(AppOptions options, common::ProcessState& state, sqlite::Store& store,
         app::Dialogs& dialogs)
    : options_(std::move(options)),
      state_(state),
      store_(store),
      dialogs_(dialogs),
      startingUp_(options_.startsItself),
      shareCommands_(std::make_unique<ShareCommands>(*this)),
      folderShares_(std::make_unique<FolderShares>(*this, *shareCommands_)),
      hostCommands_(std::make_unique<HostCommands>(*this)),
      downloadCommands_(std::make_unique<DownloadCommands>(*this)),
      settingsCommands_(std::make_unique<SettingsCommands>(*this)) {}

App::~App() = default;

base::Result<common::DownLoadHistory> App::ResumeDownLoad(const common::DownLoadHistory& record) {
  return downloadCommands_->ResumeByItself(record);
}

std::string App::LastShareFolder() const {
  base::MutexLock lock(mutex_);
  return lastShareFolder_;
}

void App::SetLastShareFolder(std::string folder) {
  base::MutexLock lock(mutex_);
  lastShareFolder_ = std::move(folder);
}

std::string App::DownloadFolder() const {
  std::string chosen = sqlite::StoredSettings(store_).Get(sqlite::setting::kDownloadFolder, "");
  // A folder removed since it was chosen is passed over, so the dialog never opens on nothing.
  if (platform::IsFolder(chosen)) return chosen;
  // A supplied `downloadsFolder` function takes the place of the system lookup.
  return options_.downloadsFolder ? options_.downloadsFolder() : platform::DownloadsFolder();
}

std::string App::SystemLanguage() const {
  return options_.systemLanguage ? options_.systemLanguage() : platform::SystemLanguage();
}

base::Error App::RememberDownloadFolder(const std::string& folder) {
  return sqlite::StoredSettings(store_).Set(sqlite::setting::kDownloadFolder, folder);
}

base::Error App::WaitUntilReady() {
  // A single deadline covers both waits: with 30000 ms and a store ready after 28 s, the services
  // get the last 2 s.
  const auto deadline = std::chrono::steady_clock::now() + options_.readyTimeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  if (store_.WaitReady(std::max(left(), 0ms)) != sqlite::OpenState::kReady)
    return base::Error(kStoreNotReady);
  // Both flags are polled every 10 ms until the deadline.
  while (!state_.HttpReady.load() || !state_.NetReady.load()) {
    if (left() <= 0ms) return base::Error(kServicesNotReady);
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

base::Result<std::map<std::string, std::string>> App::Init() {
  if (auto error = WaitUntilReady()) return error;

  const std::string hostIp = state_.HostIp();
  std::map<std::string, std::string> result{{"ip", hostIp}};

  std::vector<common::Share> shares = store_.QueryShareList("", hostIp);
  common::Profile profile = store_.QueryProfile();
  if (profile.Nick.empty()) profile.Nick = platform::HostName();
  // Zero counts as unset and becomes 5.
  if (profile.DownloadRoutine == 0) profile.DownloadRoutine = 5;
  state_.SetLocalProfile(profile);

  // The shares move into the registry, and the count below is read back from there.
  state_.hostRegistry.SetHost(common::HostData{profile.Nick, hostIp, std::move(shares)});
  // Files added to or removed from a shared folder while the program was not running.
  folderShares_->Start();

  result["nick"] = profile.Nick;
  result["shareCount"] = std::to_string(state_.hostRegistry.ShareCount(hostIp));
  platform::NtpOptions ntp;
  ntp.port = options_.timeServer.port;
  ntp.timeout = options_.ntpTimeout;
  ntp.now = options_.now;
  result["timeErr"] = platform::ClockCheck(options_.timeServer.host, ntp);

  {
    base::MutexLock lock(mutex_);
    // The lock is taken because commands on other threads read this field through LastShareFolder.
    lastShareFolder_ = profile.LastShareFolder;
  }
  // Hosts added by address hear no announcement: they are asked again, without waiting.
  hostCommands_->SyncRememberedHosts();
  if (options_.announcer) {
    // Planned whatever the first send does: a join that could not go out now may later.
    options_.announcer->RepeatJoin();
    if (auto error = options_.announcer->JoinGroup()) {
      platform::LogError("发送入组消息失败：" + error.text());
      return error;
    }
  }
  return result;
}

base::Result<std::map<std::string, std::string>> App::StartUp() {
  // A failed Init still ends the start-up, so commands that wait are released instead of blocking
  // forever.
  auto result = Init();
  {
    base::MutexLock lock(mutex_);
    startingUp_ = false;
  }
  // Each waiter checks `startingUp_` again in its loop after it wakes.
  startUpDone_.NotifyAll();
  return result;
}

void App::WaitForStartUp() {
  base::MutexLock lock(mutex_);
  while (startingUp_) startUpDone_.Wait(mutex_);
}

void App::RegisterCommands(CommandRegistry& target) {
  // Every group registers through this wrapper, so all the page's commands, Init included, wait
  // for a start-up under way.
  AfterStartUp bridge(target, [this] { WaitForStartUp(); });
  bridge.RegisterCommand(
      "Init", [this](const nlohmann::ordered_json&) -> base::Result<nlohmann::ordered_json> {
        // The page's Init, for example after a reload, runs the whole sequence again, and the text
        // map becomes a JSON object.
        auto result = Init();
        if (!result.ok()) return result.error();
        return nlohmann::ordered_json(result.value());
      });
  shareCommands_->Register(bridge);
  folderShares_->Register(bridge);
  hostCommands_->Register(bridge);
  downloadCommands_->Register(bridge);
  settingsCommands_->Register(bridge);
}

}  // namespace app
