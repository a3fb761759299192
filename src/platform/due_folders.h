// The watched folders that changed and are waiting for a quiet time before they are reported:
// each change of a folder moves its report a quiet time later, so a burst of changes gives one
// report. Thread-safe; the folder watches of both systems keep theirs here.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace platform {

class DueFolders {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DueFolders(std::chrono::milliseconds quiet) : quiet_(quiet) {}

  // `folder` changed now.
  void Note(const std::string& folder) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    due_[folder] = Clock::now() + quiet_;
  }
  // No report of `folder` is owed any more (it is no longer watched).
  void Drop(const std::string& folder) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    due_.erase(folder);
  }
  void Clear() EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    due_.clear();
  }
  // How long until the next report is due, at most `longest`.
  std::chrono::milliseconds UntilNext(std::chrono::milliseconds longest) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    const Clock::time_point now = Clock::now();
    std::chrono::milliseconds wait = longest;
    for (const auto& [folder, due] : due_) {
      // Rounded up, so that a wait never ends just before the folder is due.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                std::max(due - now, Clock::duration::zero())));
    }
    return wait;
  }
  // The folders whose last change is a quiet time ago; they are owed no report afterwards.
  std::vector<std::string> TakeDue() EXCLUDES(mutex_) {
    std::vector<std::string> due;
    base::MutexLock lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }

 private:
  const std::chrono::milliseconds quiet_;
  base::Mutex mutex_;
  std::map<std::string, Clock::time_point> due_ GUARDED_BY(mutex_);
};

}  // namespace platform
