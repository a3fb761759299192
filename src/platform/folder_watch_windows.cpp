// Windows side of folder_watch.h: one ReadDirectoryChangesW per watched folder, which covers its
// whole tree (sub-folders made later included), completed through one I/O completion port that
// the watch's thread waits on. The system writes into a read's buffer until the read's
// completion has been taken from the port, so a folder's record lives until then, also after
// Unwatch.
#include "platform/folder_watch.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/due_folders.h"
#include "platform/log.h"
#include "platform/win32.h"

namespace platform {

namespace {

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                           FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// Larger reads fail on folders shared over the network.
constexpr DWORD kBufferSize = 64 * 1024;
constexpr ULONG_PTR kStopKey = 0;  // folders' keys start at 1
// How long Stop waits for the system to give back reads it was asked to cancel.
constexpr DWORD kCancelWaitMs = 5000;

// True when one of the path's parts (relative, "\"-separated) starts with a dot: changes in
// hidden files and folders are not changes of what is shared.
bool Hidden(std::wstring_view path) {
  size_t at = 0;
  while (at <= path.size()) {
    if (at < path.size() && path[at] == L'.') return true;
    const size_t next = path.find(L'\\', at);
    if (next == std::wstring_view::npos) break;
    at = next + 1;
  }
  return false;
}

// Whether the records in a completed read name anything that is not hidden; an empty read
// means the system's buffer overflowed and anything may have changed.
bool NamesVisibleChange(const std::byte* bytes, DWORD size) {
  if (size == 0) return true;
  DWORD at = 0;
  for (;;) {
    const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes + at);
    if (!Hidden(std::wstring_view(record->FileName, record->FileNameLength / sizeof(WCHAR))))
      return true;
    if (record->NextEntryOffset == 0 || at + record->NextEntryOffset >= size) return false;
    at += record->NextEntryOffset;
  }
}

}  // namespace

class FolderWatch::Impl {
 public:
  Impl(Changed changed, std::chrono::milliseconds quiet)
      : changed_(std::move(changed)),
        due_(quiet),
        port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
    if (port_.valid()) thread_ = std::thread([this] { Run(); });
  }

  base::Error Watch(const std::string& folder) {
    if (!port_.valid()) return WindowsError("CreateIoCompletionPort", folder, ERROR_INVALID_HANDLE);
    UniqueHandle dir(CreateFileW(PathFromUtf8(folder).c_str(), FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                 nullptr));
    if (!dir.valid()) return WindowsError("CreateFileW", folder, GetLastError());
    // Starting a read only queues it: nothing here waits, so it runs under the lock, which keeps
    // an Unwatch from cancelling before the read exists.
    base::MutexLock lock(mutex_);
    for (const auto& [key, watched] : watched_)
      if (watched->folder == folder) return {};
    auto watched = std::make_unique<Watched>();
    watched->folder = folder;
    watched->dir = std::move(dir);
    const ULONG_PTR key = nextKey_++;
    if (CreateIoCompletionPort(watched->dir.get(), port_.get(), key, 0) == nullptr)
      return WindowsError("CreateIoCompletionPort", folder, GetLastError());
    if (base::Error failed = Arm(*watched)) return failed;
    watched_.emplace(key, std::move(watched));
    return {};
  }

  void Unwatch(const std::string& folder) {
    base::MutexLock lock(mutex_);
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
      if (it->second->folder != folder) continue;
      Cancel(it->first, std::move(it->second));
      watched_.erase(it);
      break;
    }
    due_.Drop(folder);
  }

  void Stop() {
    if (thread_.joinable()) {
      PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr);
      thread_.join();
    }
    {
      base::MutexLock lock(mutex_);
      for (auto& [key, watched] : watched_) Cancel(key, std::move(watched));
      watched_.clear();
    }
    due_.Clear();
    // Every read still out comes back cancelled; its record may go only then.
    while (Outstanding() > 0) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, kCancelWaitMs);
      if (overlapped == nullptr) break;  // the system did not give it back: keep the records
      Finished(key);
    }
    base::MutexLock lock(mutex_);
    if (armed_ == 0) return leaving_.clear();
    // Reads the system never gave back may still be written into: their memory stays theirs.
    for (auto& [key, watched] : leaving_) static_cast<void>(watched.release());
    leaving_.clear();
  }

 private:
  struct Watched {
    std::string folder;
    UniqueHandle dir;
    OVERLAPPED overlapped{};
    alignas(DWORD) std::byte buffer[kBufferSize];
  };

  base::Error Arm(Watched& watched) REQUIRES(mutex_) {
    watched.overlapped = OVERLAPPED{};
    if (!ReadDirectoryChangesW(watched.dir.get(), watched.buffer, kBufferSize, TRUE, kChanges,
                               nullptr, &watched.overlapped, nullptr))
      return WindowsError("ReadDirectoryChangesW", watched.folder, GetLastError());
    ++armed_;
    return {};
  }

  // The folder's read is asked to end; its record waits in leaving_ for the completion.
  void Cancel(ULONG_PTR key, std::unique_ptr<Watched> watched) REQUIRES(mutex_) {
    CancelIoEx(watched->dir.get(), &watched->overlapped);
    leaving_.emplace(key, std::move(watched));
  }

  size_t Outstanding() {
    base::MutexLock lock(mutex_);
    return armed_;
  }

  // A read of a folder no longer watched came back: its record can go.
  void Finished(ULONG_PTR key) {
    base::MutexLock lock(mutex_);
    --armed_;
    leaving_.erase(key);
  }

  void Run() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok =
          GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, UntilNextMs());
      if (overlapped != nullptr) {
        Completed(key, ok != FALSE, bytes);
      } else if (ok && key == kStopKey) {
        return;
      } else if (!ok && GetLastError() != WAIT_TIMEOUT) {
        LogError(WindowsError("GetQueuedCompletionStatus", "", GetLastError()).text());
        return;
      }
      for (const std::string& folder : due_.TakeDue()) changed_(folder);
    }
  }

  // One read came back: its folder is due for a report when the read names a visible change,
  // and it reads again. A read that failed (the folder was deleted or renamed away) reports the
  // folder once more, so its owner looks and finds it gone, and is not started again.
  void Completed(ULONG_PTR key, bool ok, DWORD bytes) {
    base::MutexLock lock(mutex_);
    const auto it = watched_.find(key);
    if (it == watched_.end()) {
      --armed_;
      leaving_.erase(key);
      return;
    }
    --armed_;
    Watched& watched = *it->second;
    if (!ok || NamesVisibleChange(watched.buffer, bytes)) due_.Note(watched.folder);
    if (!ok) return;
    if (base::Error failed = Arm(watched)) LogError(failed.text());
  }

  // Without a report owed the thread waits for the next completion only.
  DWORD UntilNextMs() {
    const std::chrono::milliseconds wait = due_.UntilNext(std::chrono::milliseconds(INFINITE));
    return static_cast<DWORD>(wait.count());
  }

  const Changed changed_;
  DueFolders due_;
  const UniqueHandle port_;
  base::Mutex mutex_;
  ULONG_PTR nextKey_ GUARDED_BY(mutex_) = kStopKey + 1;
  size_t armed_ GUARDED_BY(mutex_) = 0;  // reads started and not yet taken from the port
  std::map<ULONG_PTR, std::unique_ptr<Watched>> watched_ GUARDED_BY(mutex_);
  std::map<ULONG_PTR, std::unique_ptr<Watched>> leaving_ GUARDED_BY(mutex_);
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
