// Tells when anything changes inside watched folders, their sub-folders included: a file
// added, removed, renamed or written. It says which watched folder changed, not what: a change
// comes as many events (and the system drops events when its queue overflows), so the one
// sound reaction is to look at the folder again. Reports wait for a short quiet time, so a
// burst of changes (a copy of thousands of files) gives few reports.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace platform {

class FolderWatch {
 public:
  // Runs on the watch's own thread, one report at a time; it may call Watch and Unwatch.
  using Changed = std::function<void(const std::string& folder)>;

  FolderWatch(Changed changed, std::chrono::milliseconds quiet);
  ~FolderWatch();  // Stop()
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `folder` (absolute) and every sub-folder in it, present or made later; hidden
  // folders and symbolic links are left out. A sub-folder the system cannot watch (its limit
  // of watches reached) is logged and left out.
  base::Error Watch(const std::string& folder);
  void Unwatch(const std::string& folder);
  // Ends the thread; no report runs after it returns. Idempotent; not from a report.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
