/*
 * Implements FolderWatch on Linux with one inotify descriptor and one thread. inotify watches one
 * folder, not its tree, so Watch walks the tree adding a watch per folder, and each new sub-folder
 * an event reports is walked the same way. Each watch maps to its folder and root; events note
 * their root in DueFolders, and the thread polls, reads events and reports roots whose quiet time
 * has passed. The mutex guards the roots and the watch map, which Watch and Unwatch change from
 * other threads.
 */
#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/due_folders.h"
#include "platform/log.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace platform {

namespace fs = std::filesystem;
namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make a watch fail on anything but a real folder; IN_EXCL_UNLINK
// drops events from files already unlinked.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                             IN_EXCL_UNLINK;
// The thread looks at its stop flag at least this often.
constexpr std::chrono::milliseconds kStopCheck{500};

bool Hidden(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

}  // namespace

class FolderWatch::Impl {
 public:
  Impl(Changed changed, std::chrono::milliseconds quiet)
      : changed_(std::move(changed)), due_(quiet), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // When inotify_init1 fails no thread starts, and each Watch returns an error.
    if (fd_.valid()) thread_ = std::thread([this] { Run(); });
  }

  base::Error Watch(const std::string& folder) {
    if (!fd_.valid()) return ErrnoError("inotify_init1", folder, EMFILE);
    {
      base::MutexLock lock(mutex_);
      // The root is recorded before the walk, so events arriving during the walk are already
      // reported for it.
      roots_.insert(folder);
    }
    return AddTree(folder, folder);
  }

  void Unwatch(const std::string& folder) {
    base::MutexLock lock(mutex_);
    roots_.erase(folder);
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->second.root == folder) {
        // Each watch under this root leaves the kernel and the map; the IN_IGNORED events that
        // follow find no entry and are skipped.
        inotify_rm_watch(fd_.get(), it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
    due_.Drop(folder);
  }

  void Stop() {
    // The thread sees the flag within kStopCheck, since its poll never waits longer.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Dir {
    std::string root;
    std::string path;
  };

  // Watches `dir` and the folders below it, for the watched folder `root`. The walk and the
  // system calls run without the lock; each watch is recorded under it.
  base::Error AddTree(const std::string& root, const std::string& dir) EXCLUDES(mutex_) {
    // Only a failure on the top folder is returned; failures below it are logged and skipped.
    base::Error first = AddOne(root, dir);
    if (first) return first;
    std::error_code error;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const fs::directory_entry& entry = *it;
      if (Hidden(entry.path())) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code ignored;
      // A link to a folder is neither watched nor, without follow_directory_symlink, descended
      // into.
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
        if (base::Error failed = AddOne(root, entry.path().string())) LogError(failed.text());
      }
    }
    return {};
  }

  base::Error AddOne(const std::string& root, const std::string& dir) EXCLUDES(mutex_) {
    const int wd = inotify_add_watch(fd_.get(), dir.c_str(), kEvents);
    if (wd < 0) return ErrnoError("inotify_add_watch", dir, errno);
    base::MutexLock lock(mutex_);
    dirs_[wd] = Dir{root, dir};
    return {};
  }

  void Run() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stopping_.load()) {
      // The poll ends when the next report is due or after kStopCheck, whichever is sooner.
      const std::chrono::milliseconds wait = due_.UntilNext(kStopCheck);
      pollfd entry{fd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(wait.count())) > 0) {
        for (;;) {
          // The descriptor is non-blocking, so this drains the queue until read fails rather than
          // waiting.
          const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
          if (got <= 0) break;
          Take(buffer, static_cast<size_t>(got));
        }
      }
      // Reports run without the lock held, so a report may call Watch or Unwatch.
      for (const std::string& folder : due_.TakeDue()) changed_(folder);
    }
  }

  // Notes which watched folders the events are about; a new sub-folder is watched at once.
  void Take(const char* bytes, size_t size) {
    std::vector<std::pair<std::string, std::string>> made;  // root, new sub-folder
    Note(bytes, size, made);
    // New sub-folders are walked after Note releases the lock, since AddTree takes it for each
    // watch.
    for (const auto& [root, dir] : made) AddTree(root, dir);
  }

  void Note(const char* bytes, size_t size, std::vector<std::pair<std::string, std::string>>& made)
      EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    for (size_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(bytes + at);
      // Each event is followed by len bytes of name, so the next event starts there.
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        // An overflow means events were lost, so every root is owed a report.
        for (const std::string& root : roots_) due_.Note(root);
        continue;
      }
      const auto dir = dirs_.find(event->wd);
      if (dir == dirs_.end()) continue;
      // Copied, because erasing the entry below would leave a reference dangling.
      const std::string root = dir->second.root;
      if (event->mask & IN_IGNORED) {
        // IN_IGNORED is the last event of a removed watch or deleted folder, so its entry goes.
        dirs_.erase(dir);
      } else if (event->len > 0 && (event->mask & IN_ISDIR) &&
                 (event->mask & (IN_CREATE | IN_MOVED_TO))) {
        const fs::path path = fs::path(dir->second.path) / event->name;
        if (!Hidden(path)) made.emplace_back(root, path.string());
      }
      // Queued events of a root already unwatched note nothing.
      if (roots_.count(root) != 0) due_.Note(root);
    }
  }

  const Changed changed_;
  DueFolders due_;
  const UniqueFd fd_;
  std::atomic<bool> stopping_{false};
  base::Mutex mutex_;
  std::set<std::string> roots_ GUARDED_BY(mutex_);
  std::map<int, Dir> dirs_ GUARDED_BY(mutex_);
  std::thread thread_;  // last: starts once everything it uses exists
};

FolderWatch::FolderWatch(Changed changed, std::chrono::milliseconds quiet)
    : impl_(std::make_unique<Impl>(std::move(changed), quiet)) {}

FolderWatch::~FolderWatch() {
  Stop();
}

base::Error FolderWatch::Watch(const std::string& folder) {
  return impl_->Watch(folder);
}

void FolderWatch::Unwatch(const std::string& folder) {
  impl_->Unwatch(folder);
}

void FolderWatch::Stop() {
  impl_->Stop();
}

}  // namespace platform
