// Process entry of velmo: the start-up sequence and the close hook.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/lan_addresses.h"
#include "app/run_settings.h"
#include "app/settings_commands.h"
#include "base/mutex.h"
#include "base/version.h"
#include "cli/cli.h"
#include "common/process_state.h"
#include "http/embedded_files.h"
#include "lanHttp/download/auto_resume.h"
#include "lanHttp/download/engine.h"
#include "lanHttp/download_client.h"
#include "lanHttp/lan_http.h"
#include "lanHttp/signing.h"
#include "lanNet/lan_net.h"
#include "lanNet/messages.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/language.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/open_files.h"
#include "platform/part_file.h"
#include "platform/quit_signals.h"
#include "platform/rotating_log.h"
#include "platform/single_instance.h"
#include "shell/bridge.h"
#include "shell/desktop_notices.h"
#include "shell/native_drop.h"
#include "shell/notifier.h"
#include "shell/window.h"
#include "sqlite/settings.h"
#include "sqlite/store.h"

extern char** environ;

namespace {

// How long start-up waits for the store to read the adapters chosen in the settings; a store
// slower than that is read at the multicast node's next check.
constexpr std::chrono::seconds kStoreWaitForAdapters{10};

// Everything the running program owns, in start-up order; the close hook takes it down.
struct Program {
  app::Settings settings;
  std::string runPath;
  platform::SingleInstanceLock instance;
  std::shared_ptr<platform::RotatingLog> log;
  common::ProcessState state;
  std::unique_ptr<sqlite::Store> store;
  // The engine's network and disk seams outlive it.
  std::unique_ptr<lanHttp::HttpDownloadClient> downloadClient;
  std::unique_ptr<lanHttp::download::DiskFiles> downloadFiles;
  // Watches the engine's tasks; resumes through the app, which is made after it.
  std::unique_ptr<lanHttp::download::AutoResume> autoResume;
  std::unique_ptr<lanHttp::download::DownloadEngine> downloads;
  std::unique_ptr<lanHttp::LanHttp> http;
  // The handler and the sync client are used by the node's threads, so they outlive it.
  std::unique_ptr<lanNet::HttpHostSync> hostSync;
  std::unique_ptr<lanNet::MessageHandler> messages;
  std::unique_ptr<lanNet::LanNet> net;
  std::unique_ptr<shell::Bridge> bridge;
  // Loaded only when a window is to be shown; never unloaded.
  std::unique_ptr<shell::NativeWindow> window;
  std::unique_ptr<app::Dialogs> nativeDialogs;
  // Loaded only when the page shows on a display; the notices pass every event to the bridge.
  std::unique_ptr<shell::Notifier> notifier;
  std::unique_ptr<shell::DesktopNotices> notices;
  std::unique_ptr<app::App> app;
  std::thread storeOpener;
  std::thread shareFolderMaker;
};

// The close hook: takes the services down and ends the process with exit code 0. Errors on
// the way are ignored: the user asked to quit.
[[noreturn]] void BeforeClose(Program& program) {
  // The window and a signal may both ask; the second caller waits here until the process ends.
  static base::Mutex closing;
  closing.Lock();
  // Command threads waiting on a file dialog answer "dialog canceled" at once; otherwise the
  // bridge's stop below would wait for the user to close the dialog.
  if (program.nativeDialogs) program.nativeDialogs->CancelAll();
  if (program.bridge) program.bridge->pageDialogs().CancelAll();
  if (program.net) {
    program.net->LeaveGroup();
    program.net->Shutdown();
  }
  // Running downloads save status 4 before the process ends.
  if (program.downloads && program.downloads->Started()) program.downloads->StopDownLoad();
  if (program.http) program.http->StopHttp();
  if (program.bridge) program.bridge->Stop();
  if (program.storeOpener.joinable()) program.storeOpener.join();
  // The writers have stopped: the log goes into the store file, which then holds everything.
  if (program.store) program.store->Close();
  if (program.shareFolderMaker.joinable()) program.shareFolderMaker.join();
  if (program.log) program.log->Close();
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads (the window system's, pooled connections) may still run; ending here keeps
  // static destructors from racing them.
  std::_Exit(0);
}

// The native window's module, or nullptr (said in the log and on standard error) when it is
// missing or cannot be loaded: the page then opens in the browser.
std::unique_ptr<shell::NativeWindow> LoadWindow(const std::string& programDir) {
  auto loaded = shell::NativeWindow::Load(shell::WindowModuleCandidates(programDir));
  if (loaded.ok()) return std::move(loaded).value();
  const std::string reason = "the native window is not available (" + loaded.error().text() +
                             "); the page opens in the browser";
  platform::LogError(reason);
  std::fprintf(stderr, "velmo: %s\n", reason.c_str());
  return nullptr;
}

// The desktop notifier's module, or nullptr (said in the log) when it is missing or cannot be
// loaded: the program then runs without desktop notices.
std::unique_ptr<shell::Notifier> LoadNotifier(const std::string& programDir) {
  auto loaded =
      shell::Notifier::Load(shell::ModuleCandidates(programDir, shell::kNotifyModuleName));
  if (loaded.ok()) return std::move(loaded).value();
  platform::LogError("desktop notices are not available (" + loaded.error().text() + ")");
  return nullptr;
}

// --check-window: loads the module as a window would and says what it runs on.
int CheckWindow(const std::string& programDir) {
  auto loaded = shell::NativeWindow::Load(shell::WindowModuleCandidates(programDir));
  if (!loaded.ok()) {
    std::fprintf(stderr, "velmo: native window: %s\n", loaded.error().text().c_str());
    return 1;
  }
  std::printf("velmo: native window %s (%s)\n", loaded.value()->path().c_str(),
              loaded.value()->Describe().c_str());
  return 0;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);

  // "velmo share FILE" and its siblings talk to the running instance and end.
  if (cli::CommandIndex(args)) {
    const std::string programHelp = app::SettingsHelp();
    return cli::Main(args, environment, platform::GetCurrentDirectory(argv[0]),
                     {base::kVersion, programHelp});
  }

  auto parsed = app::ParseSettings(args, environment);
  if (!parsed.ok()) {
    std::fprintf(stderr, "velmo: %s\n\n%s%s", parsed.error().text().c_str(),
                 app::SettingsHelp().c_str(), cli::CommandsHelp().c_str());
    return 2;
  }
  if (parsed.value().showHelp) {
    std::fputs((app::SettingsHelp() + cli::CommandsHelp()).c_str(), stdout);
    return 0;
  }
  if (parsed.value().showVersion) {
    std::printf("velmo %s\n", base::kVersion);
    return 0;
  }

  const std::string programDir = platform::GetCurrentDirectory(argv[0]);
  if (parsed.value().checkWindow) return CheckWindow(programDir);
  if (!parsed.value().interfaces.empty()) {
    // A run limited to adapters that do not exist would announce nowhere: say so and stop.
    base::Result<std::vector<lanNet::Adapter>> listed = lanNet::ListAdapters();
    if (listed.ok()) {
      if (base::Error error = app::CheckChosenAdapters(parsed.value().interfaces, listed.value())) {
        std::fprintf(stderr, "velmo: --interface: %s\n", error.text().c_str());
        return 2;
      }
    }
  }

  // Ctrl-C and SIGTERM become the close hook (the thread that waits for them starts below).
  if (platform::InstallQuitSignals()) return 1;

  static Program program;  // lives until the process ends inside BeforeClose
  program.settings = parsed.value();

  auto dataDir = platform::ChooseDataDirectory(programDir, program.settings.dataDir);
  if (!dataDir.ok()) {
    std::fprintf(stderr, "velmo: %s\n", dataDir.error().text().c_str());
    return 1;
  }
  program.runPath = dataDir.value();

  auto instance = platform::SingleInstanceLock::Acquire(program.runPath);
  if (!instance.ok()) {
    std::fprintf(stderr, "velmo: %s\n", instance.error().text().c_str());
    return platform::IsAlreadyRunning(instance.error()) ? 0 : 1;
  }
  program.instance = std::move(instance.value());

  platform::RotatingLog::Options logOptions;
  logOptions.folder = program.runPath + "/log";
  if (auto log = platform::RotatingLog::Open(logOptions); log.ok()) {
    program.log = std::move(log.value());
    platform::SetLogSink(program.log);
  } else {
    std::fprintf(stderr, "velmo: %s\n", log.error().text().c_str());
  }

  // A connection costs a descriptor and no thread, so the servers are bounded by their own
  // connection caps rather than by a default soft limit of 1024 descriptors.
  if (auto limit = platform::RaiseOpenFileLimit(); !limit.ok())
    platform::LogError(limit.error().text());

  // Uploads cut off by a crash left their temporary files; none can be running yet.
  platform::SweepPartFiles(program.runPath + "/share");
  program.shareFolderMaker = std::thread([dir = program.runPath + "/share"] {
    if (!platform::FileExists(dir)) platform::MakeFolder(dir);  // an error shows in uploads
  });
  program.store = std::make_unique<sqlite::Store>(
      sqlite::StoreOptions{program.runPath, program.settings.dbKey});
  program.storeOpener = std::thread([store = program.store.get()] { store->Open(); });

  // The download engine starts empty: no tasks, no cycle.
  program.downloadClient = std::make_unique<lanHttp::HttpDownloadClient>();
  program.downloadFiles = std::make_unique<lanHttp::download::DiskFiles>();
  // A download that failed because its host went away continues when that host answers again.
  // Hosts are heard only once the app has been made and set as their listener below.
  lanHttp::download::AutoResumeOptions resumeOptions;
  resumeOptions.resume = [](const common::DownLoadHistory& record) {
    return program.app->ResumeDownLoad(record);
  };
  program.autoResume = std::make_unique<lanHttp::download::AutoResume>(resumeOptions);
  lanHttp::download::EngineOptions downloadOptions;
  downloadOptions.client = program.downloadClient.get();
  downloadOptions.files = program.downloadFiles.get();
  downloadOptions.history = program.store.get();
  downloadOptions.emit = [state = &program.state](std::string_view name,
                                                  const nlohmann::ordered_json& payload) {
    state->Emit(name, payload);
  };
  downloadOptions.observe =
      [autoResume = program.autoResume.get()](const lanHttp::download::TaskProgress& task) {
        autoResume->Observe(task);
      };
  downloadOptions.routineLimit = [state = &program.state] {
    return state->LocalProfile().DownloadRoutine;
  };
  downloadOptions.signHeaders = [key = program.settings.signKey] {
    return lanHttp::SignHttpHeader(key);
  };
  program.downloads = std::make_unique<lanHttp::download::DownloadEngine>(downloadOptions);

  lanHttp::LanHttpOptions httpOptions;
  httpOptions.RunPath = program.runPath;
  httpOptions.signKey = program.settings.signKey;
  httpOptions.store = program.store.get();
  program.http = std::make_unique<lanHttp::LanHttp>(httpOptions, program.state, http::WebuiFiles());
  program.http->Server();  // binds both ports, serves on threads of its own, sets HttpReady

  // The adapters to announce on: those --interface names for this run, else those chosen in
  // the settings, which the node reads at each check once the store is open. Start-up waits a
  // little for the store, so that the first announcement already keeps to the choice.
  std::function<std::vector<std::string>()> chosenAdapters;
  if (!program.settings.interfaces.empty()) {
    chosenAdapters = [names = program.settings.interfaces] { return names; };
  } else {
    program.store->WaitReady(kStoreWaitForAdapters);
    chosenAdapters = [store = program.store.get()] {
      return store->DbReady() ? sqlite::StoredSettings(*store).Get(sqlite::setting::kAdapters, {})
                              : std::vector<std::string>{};
    };
  }

  // This host's address, its own addresses (the checks that tell this host's own requests and
  // datagrams apart, and its own phone page) and its phone addresses; the node keeps them
  // current as adapters come and go.
  {
    base::Result<std::vector<lanNet::Adapter>> listed = lanNet::ListAdapters();
    if (!listed.ok()) platform::LogError(listed.error().text());
    const std::vector<lanNet::Adapter> adapters =
        listed.ok() ? listed.value() : std::vector<lanNet::Adapter>{};
    const std::vector<std::string> chosen = chosenAdapters();
    const base::Result<std::string> route = platform::GetLocalIP();
    // No default route (an isolated LAN): the LAN adapter's own address still names this host.
    app::ApplyAdapters(
        program.state, route.ok() ? route.value() : std::string(),
        {lanNet::ChooseAdapters(adapters, chosen).adapters, adapters, !chosen.empty()});
    if (program.state.HostIp().empty())
      platform::LogError("未获取到本机IP地址:" +
                         (route.ok() ? std::string() : route.error().text()));
  }

  lanNet::LanNet::Options netOptions;
  netOptions.packetKey = program.settings.packetKey;
  netOptions.chosenAdapters = chosenAdapters;
  netOptions.adaptersChanged = [state = &program.state, chosenAdapters](
                                   const std::vector<lanNet::Adapter>& used,
                                   const std::vector<lanNet::Adapter>& listed) {
    app::FollowAdapters(*state, [] { return platform::GetLocalIP(); },
                        {used, listed, !chosenAdapters().empty()});
  };
  auto net = lanNet::NewLanNet(netOptions);  // adapter failures logged inside
  if (!net.ok()) platform::LogError(std::string(lanNet::kLogStartFailed) + net.error().text());
  program.net = std::move(net).value();
  program.hostSync = std::make_unique<lanNet::HttpHostSync>(
      program.state, [key = program.settings.signKey] { return lanHttp::SignHttpHeader(key); });
  program.messages = std::make_unique<lanNet::MessageHandler>(
      program.state, lanNet::Decoder(program.settings.packetKey), *program.hostSync);
  program.net->ListenUdp4Multicast(
      program.state.NetReady,
      [messages = program.messages.get()](const std::string& ip, std::span<const uint8_t> datagram,
                                          int64_t arrivedAt) {
        messages->unPacket(ip, datagram, arrivedAt);
      });

  shell::BridgeOptions bridgeOptions;
  bridgeOptions.port = program.settings.uiPort;
  bridgeOptions.dataDir = program.runPath;
  bridgeOptions.shareIntake = program.http->intake();
  program.bridge = std::make_unique<shell::Bridge>(http::GuiFiles(), bridgeOptions);

  const bool headless = program.settings.headless;
  // Only a run that shows a window maps the toolkits under it.
  if (!headless && !program.settings.browser && shell::DisplayPresent())
    program.window = LoadWindow(programDir);
  const bool useWindow = program.window && program.window->Available();
  app::Dialogs* dialogs = &program.bridge->pageDialogs();
  if (useWindow) {
    program.nativeDialogs = program.window->MakeDialogs();
    dialogs = program.nativeDialogs.get();
  }

  app::AppOptions appOptions;
  appOptions.RunPath = program.runPath;
  appOptions.timeServer = app::TimeServer::Parse(program.settings.timeServer);
  appOptions.announcer = program.net.get();
  appOptions.hostSync = program.hostSync.get();
  appOptions.hostExchange = program.hostSync.get();
  appOptions.signKey = program.settings.signKey;
  appOptions.downloadEngine = program.downloads.get();
  appOptions.autoResume = program.autoResume.get();
  appOptions.startsItself = headless;
  program.app = std::make_unique<app::App>(appOptions, program.state, *program.store, *dialogs);
  program.app->RegisterCommands(*program.bridge);
  // The page's way out where no window or console is there to close (browser mode, Windows):
  // the close hook runs as for a signal, on the thread that waits for one. The reply may not
  // reach the page before the bridge stops; the page counts either as quitting.
  program.bridge->RegisterCommand(
      "Quit", [](const nlohmann::ordered_json&) -> base::Result<nlohmann::ordered_json> {
        platform::RequestQuit();
        return nlohmann::ordered_json(nullptr);
      });
  // Arrivals and the ends of downloads are told on the desktop of a run that shows its page on
  // a display, in a window or a browser alike; a headless peer never loads the notifier.
  common::EventSink* events = program.bridge.get();
  if (!headless && shell::DisplayPresent()) program.notifier = LoadNotifier(programDir);
  if (program.notifier) {
    // A peer that sends files is named as this host knows it; a phone by its address only.
    auto show = [notifier = program.notifier.get()](const shell::Notice& notice) {
      notifier->Show(notice);
    };
    auto nameOf = [state = &program.state](const std::string& ip) {
      auto host = state->hostRegistry.GetHost(ip);
      return host ? host->Nick : std::string();
    };
    // Notices speak the pages' language. The store outlives the notices; the App does not.
    auto languageOf = [store = program.store.get()] {
      return app::PageLanguage(*store, platform::SystemLanguage());
    };
    program.notices = std::make_unique<shell::DesktopNotices>(*program.bridge, show, nameOf,
                                                              shell::NoticeTiming{}, languageOf);
    events = program.notices.get();
  }
  program.state.SetHostListener(program.autoResume.get());
  // The start hook: from here on every part emits its events through the bridge.
  program.state.SetEventSink(events);

  if (auto error = program.bridge->Start()) {
    platform::LogError("程序启动错误:" + error.text());
    std::fprintf(stderr, "velmo: %s\n", error.text().c_str());
    return 1;
  }

  std::thread([] {
    platform::WaitForQuitSignal();
    BeforeClose(program);
  }).detach();

  if (useWindow) {
    shell::WindowOptions window;
    window.url = program.bridge->url();
    window.onClose = [] { BeforeClose(program); };
    // Shared where they are; the folder walk and the store writes run off the window's thread.
    window.onDrop = [](std::vector<std::string> paths) {
      std::thread([paths = std::move(paths)] {
        shell::ShareDroppedPaths(
            paths,
            [](const std::string& name, const nlohmann::ordered_json& args) {
              return program.bridge->RunCommand(name, args);
            },
            *program.bridge);
      }).detach();
    };
    if (program.window->Run(window) == 0) BeforeClose(program);
    platform::LogError("程序启动错误:the native window could not be started");
  }
  if (headless) {
    // No page will call Init: start-up completes here, so this host joins the group and its
    // shares are served at once. Commands that come in meanwhile wait for it.
    std::thread([] {
      if (auto init = program.app->StartUp(); !init.ok())
        std::fprintf(stderr, "velmo: %s\n", init.error().text().c_str());
    }).detach();
  } else if (shell::DisplayPresent() && !program.settings.noOpen) {
    platform::OpenWithDefaultApp(program.bridge->url());
  }
  platform::SleepForever();  // the signal thread ends the process
}

}  // namespace

int main(int argc, char** argv) {
  return Run(argc, argv);
}
