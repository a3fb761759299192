#include "platform/launch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"

extern char** environ;

namespace platform {
namespace {

// xdg-open's documented exit statuses.
constexpr int kXdgFileMissing = 2;
constexpr int kXdgToolMissing = 3;
constexpr int kXdgActionFailed = 4;

// A started helper's end, as its reaper thread learns it. The reaper owns one reference and
// the starter the other, so either may go first.
class ExitWatch {
 public:
  void Ended(int status) {
    {
      base::MutexLock lock(mutex_);
      status_ = status;
    }
    ended_.NotifyAll();
  }
  // The wait status once the helper has ended, or nullopt when it still runs after `wait`.
  std::optional<int> WaitFor(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    base::MutexLock lock(mutex_);
    while (!status_ && ended_.WaitUntil(mutex_, deadline)) {
    }
    return status_;
  }

 private:
  base::Mutex mutex_;  // guards status_
  base::CondVar ended_;
  std::optional<int> status_ GUARDED_BY(mutex_);
};

// Starts `args` (looked up in PATH, no shell) and returns its wait status if it ends within
// `wait`; nullopt when it still runs then, after which `late` (if any) runs on the reaper
// thread with its status. The reaper leaves no zombie behind either way.
base::Result<std::optional<int>> Run(std::vector<std::string> args, std::chrono::milliseconds wait,
                                     std::function<void(int)> late = {}) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    if (rc == ENOENT) return base::Error(base::ErrorKind::kUnavailable, kNoOpener, "no_opener");
    return base::Error(base::ErrorKind::kOther, args[0] + ": " + std::strerror(rc));
  }
  auto watch = std::make_shared<ExitWatch>();
  // Set by whichever comes first of the reaper's end and the starter giving up its wait: a
  // reaper that finds it set runs `late`, a starter that finds it set reads the status.
  auto second = std::make_shared<std::atomic<bool>>(false);
  std::thread([pid, watch, second, late = std::move(late)] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    watch->Ended(status);
    if (second->exchange(true) && late) late(status);
  }).detach();
  if (std::optional<int> status = watch->WaitFor(wait)) return status;
  if (!second->exchange(true)) return std::optional<int>();  // `late` will have it
  return watch->WaitFor(std::chrono::milliseconds(0));       // it ended just now
}

// The error of an opener that ended with wait status `status`; none for a success.
base::Error OpenerOutcome(int status) {
  if (!WIFEXITED(status))
    return base::Error(base::ErrorKind::kOther, kOpenerFailed, "opener_failed");
  switch (WEXITSTATUS(status)) {
    case 0:
      return {};
    case kXdgToolMissing:
      return base::Error(base::ErrorKind::kUnavailable, kNoOpener, "no_opener");
    case kXdgFileMissing:
      return base::Error(base::ErrorKind::kNotFound, kOpenerMissingTarget, "opener_missing_target");
    case kXdgActionFailed:
    default:
      return base::Error(base::ErrorKind::kOther, kOpenerFailed, "opener_failed");
  }
}

}  // namespace

base::Error OpenWithDefaultApp(const std::string& target) {
  // "--" is not understood by xdg-open; a target starting with "-" would read as an option, so
  // make such a relative path explicit.
  const std::string arg = !target.empty() && target[0] == '-' ? "./" + target : target;
  base::Result<std::optional<int>> ran = Run({"xdg-open", arg}, kOpenerReportTime);
  if (!ran.ok()) return ran.error();
  if (!ran.value()) return {};  // still handing over: taken as started
  return OpenerOutcome(*ran.value());
}

base::Error ShowInFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The URI is percent-encoded, so inside the single quotes of the GVariant text it cannot
  // end the string or escape anything.
  const std::string items = "['" + FileUri(path) + "']";
  // A call still waiting after the report time that fails later opens the folder then.
  auto openFolderIfFailed = [folder](int status) {
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) OpenWithDefaultApp(folder);
  };
  base::Result<std::optional<int>> called =
      Run({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
           "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
           items, ""},
          kOpenerReportTime, openFolderIfFailed);
  if (called.ok() && (!called.value() || OpenerOutcome(*called.value()).ok())) return {};
  // Without gdbus, or without a file manager on the bus: the folder is opened instead.
  return OpenWithDefaultApp(folder);
}

}  // namespace platform
