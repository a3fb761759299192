// The download routine: serves queued tasks one at a time until the queue is empty or every
// routine is told to stop.
#include <chrono>
#include <utility>

#include "base/mutex.h"
#include "common/datetime.h"
#include "common/file_name.h"
#include "common/integer.h"
#include "common/mod_time.h"
#include "lanHttp/download/engine.h"
#include "lanHttp/download/local_path.h"
#include "platform/log.h"
#include "protocol/protocol.h"

namespace lanHttp::download {
namespace {

constexpr const char* kShareRemoved = "共享文件已删除。";
constexpr const char* kShareExpired = "共享文件已过期。";
constexpr const char* kHeaderFailed = "获取下载文件头信息错误。";
constexpr const char* kPartialChanged = "共享文件已更改，本地未完成的文件不能自动继续下载。";
constexpr int kMaxNumberedNames = 254;

std::string RequestUrl(const common::Share& share) {
  return "http://" + share.Ip + ":" + std::to_string(protocol::kApiPort) +
         std::string(protocol::kPathRequestFile) + "?" + std::string(protocol::kParamShareId) +
         "=" + std::to_string(share.ShareId);
}

// A Content-Length: digits only, within int64.
std::optional<int64_t> ParseSize(std::string_view text) {
  const std::optional<uint64_t> value = common::ParseInteger<uint64_t>(text);
  if (!value || !std::in_range<int64_t>(*value)) return std::nullopt;
  return static_cast<int64_t>(*value);
}

// The final state of a task whose header request failed: the serving peer has no such
// share (any more), its share expired, or it could not be asked.
common::DownloadStatus StatusAfterHeaderError(const base::Error& error) {
  switch (error.kind()) {
    case base::ErrorKind::kNotFound:
      return common::kStatusRemoved;
    case base::ErrorKind::kExpired:
      return common::kStatusExpired;
    default:
      return common::kStatusFailed;
  }
}

// The kind of a data reply that is not 200: the host no longer has the share (400 and 404, as
// for the header request), no longer offers it (410), or the file got shorter than the range
// asked for (416) since the header request; anything else says nothing a user can act on.
base::ErrorKind KindOfDataStatus(long status) {
  switch (status) {
    case 400:
    case 404:
    case 416:
      return base::ErrorKind::kNotFound;
    case 410:
      return base::ErrorKind::kExpired;
    default:
      return base::ErrorKind::kOther;
  }
}

}  // namespace

// What one routine holds: its settings and the task in hand. Runs on the routine's own thread;
// only the engine's entry is shared, and it is touched under the lock.
class DownloadEngine::Routine : public DataReceiver {
 public:
  Routine(DownloadEngine& engine, const Config& config) : engine_(engine), config_(config) {}

  // The routine body; returns when the queue is empty or stop-all was seen.
  void Run() {
    while (TakeTask()) {
      const bool stopAll = ServeTask();
      {
        base::MutexLock lock(engine_.mutex_);
        entry_->settled = true;
        if (stopAll) ++engine_.endedRoutines_;
      }
      engine_.changed_.NotifyAll();
      entry_.reset();
      if (stopAll) return;
    }
    if (engine_.options_.routineEnded) engine_.options_.routineEnded();
  }

  // DataReceiver: the stop checks and the writes of one data attempt.
  bool OnReply(long status) override {
    if (CheckStop()) return false;
    if (status != 200) {
      badStatus_ = status;
      return false;
    }
    return true;
  }

  // Each piece goes straight to the file and counts at once, so progress follows the bytes on
  // disk and nothing received is lost when a later read fails.
  bool OnData(const char* data, size_t size) override {
    if (base::Error error = file_->WriteAt(data, size, offset_)) {
      writeError_ = error;
      Log("下载过程，写入文件错误", error.text(), true);
      return false;
    }
    offset_ += static_cast<int64_t>(size);
    base::MutexLock lock(engine_.mutex_);
    TaskProgress& p = entry_->progress;
    p.Err = base::Error();
    p.DownLoadHistory.Status = common::kStatusDownloading;
    p.DownLoadHistory.Finish += static_cast<int64_t>(size);
    entry_->received += static_cast<int64_t>(size);
    engine_.Changed(*entry_);
    return !StopRequestedLocked();
  }

  bool KeepWaiting() override { return !CheckStop(); }

 private:
  enum class Stop { kNone, kAll, kOne };
  // What a local file holds of the remote file in its current version.
  enum class Copy { kComplete, kPartial, kOther };

  // Takes the next task. When there is none, or stop-all is set, counts this routine as ended
  // in the same step: a task queued from then on finds it gone and gets a routine of its own.
  bool TakeTask() {
    base::MutexLock lock(engine_.mutex_);
    for (;;) {
      std::pair<Task, bool> next{Task{}, false};
      if (!engine_.stopAll_) next = engine_.queue_.Pop();  // under stop-all tasks stay queued
      if (!next.second) {
        ++engine_.endedRoutines_;
        lock.Unlock();
        engine_.changed_.NotifyAll();
        return false;
      }
      auto it = engine_.tasks_.find(next.first.DownLoadHistory.Share.ShareId);
      if (it == engine_.tasks_.end() || it->second->settled ||
          it->second->progress.DownLoadHistory.Status != common::kStatusQueued)
        continue;  // cancelled or replaced while it waited
      entry_ = it->second;
      task_ = std::move(next.first);
      entry_->progress.DownLoadHistory.Status = common::kStatusDownloading;
      engine_.Changed(*entry_);
      return true;
    }
  }

  // Serves the task in hand to one final state. True when stop-all ended it.
  bool ServeTask() {
    url_ = RequestUrl(task_.DownLoadHistory.Share);
    size_ = 0;
    modTime_.clear();
    stop_ = Stop::kNone;
    const base::Error error =
        httpHeader(engine_.options_.signHeaders ? engine_.options_.signHeaders() : HeaderMap{});
    if (stop_ != Stop::kNone) {
      // Nothing was written yet: the task only records that it stopped.
      Settle([](TaskProgress& p) { p.DownLoadHistory.Status = common::kStatusStopped; });
      return stop_ == Stop::kAll;
    }
    if (error) {
      Settle([&](TaskProgress& p) {
        p.Err = error;
        p.DownLoadHistory.Status = StatusAfterHeaderError(error);
        p.DownLoadHistory.Finish = 0;
      });
      return false;
    }
    Update([&](TaskProgress& p) { p.DownLoadHistory.Size = size_; });

    if (!ChooseTarget()) return false;

    Update([&](TaskProgress& p) {
      p.DownLoadHistory.Ext = common::ExtensionOf(task_.DownLoadHistory.LocalPath);
    });
    LocalFiles& files = *engine_.options_.files;
    // The note goes down before the first byte, so after a crash of either side the partial
    // file is still known as a part of this version of the remote file.
    if (base::Error noted = files.WriteNote(task_.DownLoadHistory.LocalPath, Note()))
      Log("下载过程，写入续传记录错误", noted.text(), false);
    auto opened = files.Open(task_.DownLoadHistory.LocalPath);
    if (!opened.ok()) {
      Settle([&](TaskProgress& p) {
        p.Err = opened.error();
        p.DownLoadHistory.Status = common::kStatusFailed;
        p.DownLoadHistory.Finish = offset_;
      });
      Log("下载过程，打开文件错误", opened.error().text(), false);
      return false;
    }
    file_ = std::move(opened).value();
    const bool stopAll = Transfer();
    file_.reset();
    return stopAll;
  }

  // The header request with its attempts. Fills size_ and modTime_; a stop request seen on
  // the way sets stop_ and ends it.
  base::Error httpHeader(const HeaderMap& headers) {
    const int attempts = config_.Retry > 0 ? config_.Retry : 1;
    HeadReply reply;
    bool ok = false;
    // The host never answered any attempt: the task fails as unreachable, which tells the user
    // the host went away rather than that something is wrong with the file.
    bool unreachable = true;
    for (int i = 0; i < attempts && !ok; ++i) {
      if (CheckStop()) return {};
      reply = engine_.options_.client->Head(url_, headers, config_.TimeOut,
                                            [this] { return !CheckStop(); });
      if (stop_ != Stop::kNone) return {};
      if (!reply.replied) {
        if (reply.error.kind() != base::ErrorKind::kUnreachable) unreachable = false;
        continue;
      }
      unreachable = false;
      if (reply.status == 200) ok = true;
      if (reply.status == 400 || reply.status == 404)
        return base::Error(base::ErrorKind::kNotFound, kShareRemoved);
      if (reply.status == 410) return base::Error(base::ErrorKind::kExpired, kShareExpired);
    }
    if (!ok)
      return unreachable ? base::Error(base::ErrorKind::kUnreachable, kHeaderFailed)
                         : base::Error(kHeaderFailed);
    modTime_ =
        common::ParseModTime(reply.lastModified) ? reply.lastModified : common::LocalStoreTimeNow();
    auto size = ParseSize(reply.contentLength);
    if (!size) return base::Error("Content-Length \"" + reply.contentLength + "\" is not a size");
    size_ = *size;
    return {};
  }

  // The resume note of a file that holds (part of) the remote file in its current version.
  std::string Note() const { return "velmo-part 1\n" + std::to_string(size_) + "\n" + modTime_; }

  // What the file at `path` holds. Without a note, a shorter file of the same time is taken as
  // partial only at the task's own path (stopped there earlier); a numbered name found that
  // way may be anyone's file.
  Copy Judge(const std::string& path, const LocalFileInfo& info, bool ownPath) const {
    if (std::optional<std::string> note = engine_.options_.files->ReadNote(path)) {
      // A file of ours that was never finished: continued only from the same version, and
      // never taken for complete whatever its size.
      return *note == Note() && info.size <= size_ ? Copy::kPartial : Copy::kOther;
    }
    if (info.modTimeText != modTime_) return Copy::kOther;
    if (info.size == size_) return Copy::kComplete;
    return ownPath && info.size < size_ ? Copy::kPartial : Copy::kOther;
  }

  // Continues a partial file: the last byte present is fetched again; an empty file starts at
  // its beginning.
  void Resume(int64_t presentBytes) {
    offset_ = presentBytes > 0 ? presentBytes - 1 : 0;
    Update([&](TaskProgress& p) { p.DownLoadHistory.Finish = offset_; });
  }

  // Decides where the file goes and from which byte. False when the task is done already
  // (complete, or failed and reported).
  bool ChooseTarget() {
    LocalFiles& files = *engine_.options_.files;
    common::DownLoadHistory& record = task_.DownLoadHistory;
    offset_ = 0;
    const std::optional<LocalFileInfo> existing = files.Stat(record.LocalPath);
    if (!existing) return true;
    if (task_.Overwrite == 1) {
      if (base::Error error = files.Remove(record.LocalPath)) {
        Settle([&](TaskProgress& p) {
          p.Err = error;
          p.DownLoadHistory.Status = common::kStatusFailed;
          p.DownLoadHistory.Finish = 0;
        });
        Log("下载过程，删除文件错误", error.text(), false);
        return false;
      }
      return true;
    }
    switch (Judge(record.LocalPath, *existing, true)) {
      case Copy::kComplete:
        SettleComplete();
        return false;
      case Copy::kPartial:
        Resume(existing->size);
        return true;
      case Copy::kOther:
        break;  // another version: never appended to, never replaced; a new name
    }
    if (task_.Overwrite == kResumeOnly) {
      // Nobody asked for this download now: the file stays as it is, and so does the row's
      // count of its bytes, until the user decides.
      const base::Error changed(base::ErrorKind::kNotFound, kPartialChanged);
      Settle([&](TaskProgress& p) {
        p.Err = changed;
        p.DownLoadHistory.Status = common::kStatusFailed;
        p.DownLoadHistory.Finish = existing->size;
      });
      Log("下载过程，本地文件与共享文件版本不符，", record.LocalPath, false);
      return false;
    }
    std::string candidate;
    for (int i = 1; i <= kMaxNumberedNames; ++i) {
      const std::string name = NumberedName(record.Title, record.Share.Ext, i);
      candidate = JoinPath(DirectoryOf(record.LocalPath), name);
      const std::optional<LocalFileInfo> other = files.Stat(candidate);
      const Copy copy = other ? Judge(candidate, *other, false) : Copy::kPartial;
      if (copy == Copy::kOther) continue;
      record.Title = name;
      record.LocalPath = candidate;
      Update([&](TaskProgress& p) {
        p.DownLoadHistory.Title = name;
        p.DownLoadHistory.LocalPath = candidate;
      });
      if (copy == Copy::kComplete) {
        SettleComplete();
        return false;
      }
      if (other) Resume(other->size);
      return true;
    }
    Settle([&](TaskProgress& p) {
      p.DownLoadHistory.Status = common::kStatusFailed;
      p.DownLoadHistory.Finish = 0;
    });
    Log("下载过程，文件重命名错误，本地文件保存路径", candidate, false);
    return false;
  }

  // The data attempts. True when stop-all ended them.
  bool Transfer() {
    if (size_ == 0) return Complete();  // nothing to fetch; a range of an empty file is invalid
    const int attempts = config_.Retry > 0 ? config_.Retry : 1;
    base::Error lastError;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      badStatus_ = 0;
      writeError_ = base::Error();
      stop_ = Stop::kNone;
      HeaderMap headers =
          engine_.options_.signHeaders ? engine_.options_.signHeaders() : HeaderMap{};
      headers["Range"] = "bytes=" + std::to_string(offset_) + "-";
      headers["User-Agent"] = "client version 1.0";
      const std::string body =
          "{\"shareId\":" + std::to_string(task_.DownLoadHistory.Share.ShareId) + "}";
      const DataOutcome outcome =
          engine_.options_.client->Post(url_, headers, body, config_.TimeOut, *this);

      if (stop_ != Stop::kNone) return stop_ == Stop::kAll ? StopAll() : StopOne();
      if (outcome.end == DataEnd::kNoReply) {
        lastError = outcome.error;
        Log("下载过程，请求文件错误", outcome.error.text(), true);
        continue;
      }
      if (outcome.end == DataEnd::kComplete) {
        if (offset_ >= size_) return Complete();
        lastError = base::Error("reply body ended at byte " + std::to_string(offset_) + " of " +
                                std::to_string(size_));
      } else if (writeError_) {
        lastError = writeError_;  // logged by OnData
      } else if (badStatus_ != 0) {
        lastError = base::Error(KindOfDataStatus(badStatus_),
                                "服务器错误状态码为" + std::to_string(badStatus_));
      } else {
        lastError = outcome.error ? outcome.error : base::Error("reply body read failed");
      }
      if (!writeError_) Log("下载过程，读取远程文件出错", lastError.text(), true);
      Update([&](TaskProgress& p) {
        p.Err = lastError;
        p.DownLoadHistory.Status = common::kStatusFailed;
      });
      if (Pause(std::chrono::milliseconds(config_.RetryTime)))
        return stop_ == Stop::kAll ? StopAll() : StopOne();
    }
    Fail(lastError);
    return false;
  }

  // The whole body is on disk.
  bool Complete() {
    const VersionedTask copy = Update([](TaskProgress& p) {
      p.Err = base::Error();
      p.DownLoadHistory.Status = common::kStatusComplete;
    });
    engine_.saveTask(copy.progress);
    file_.reset();
    LocalFiles& files = *engine_.options_.files;
    if (base::Error error = files.SetTimes(task_.DownLoadHistory.LocalPath, modTime_)) {
      Log("下载过程，修改文件最后修改时间错误", error.text(), false);
      Fail(error);
      return false;
    }
    // Only now is the file complete by the time-and-size test; a note left behind by a failed
    // removal makes a later continue fetch the last byte again, nothing worse.
    if (base::Error error = files.RemoveNote(task_.DownLoadHistory.LocalPath))
      Log("下载过程，删除续传记录错误", error.text(), false);
    return false;
  }

  bool StopAll() {
    Update([](TaskProgress& p) { p.DownLoadHistory.Status = common::kStatusStopped; });
    file_.reset();
    if (base::Error error =
            engine_.options_.files->SetTimes(task_.DownLoadHistory.LocalPath, modTime_))
      Log("下载过程停止下载，修改文件最后修改时间错误", error.text(), false);
    Settle([](TaskProgress&) {});
    return true;
  }

  bool StopOne() {
    file_.reset();
    base::Error error = engine_.options_.files->SetTimes(task_.DownLoadHistory.LocalPath, modTime_);
    if (error) Log("下载过程停止单个下载，修改文件最后修改时间错误", error.text(), false);
    Settle([](TaskProgress& p) { p.DownLoadHistory.Status = common::kStatusStopped; });
    if (error) Fail(error);
    return false;
  }

  // The attempts ended with `error`.
  void Fail(const base::Error& error) {
    Settle([&](TaskProgress& p) {
      p.Err = error;
      p.DownLoadHistory.Status = common::kStatusFailed;
    });
    Log("下载过程出错，已尝试重新下载" + std::to_string(config_.Retry) + "次，", error.text(),
        true);
  }

  void SettleComplete() {
    Settle([&](TaskProgress& p) {
      p.DownLoadHistory.Status = common::kStatusComplete;
      p.DownLoadHistory.Finish = size_;
    });
  }

  // Notes a stop request in stop_; true when there is one.
  bool StopRequestedLocked() REQUIRES(engine_.mutex_) {
    if (engine_.stopAll_)
      stop_ = Stop::kAll;
    else if (entry_->progress.Signal == 1)
      stop_ = Stop::kOne;
    return stop_ != Stop::kNone;
  }

  bool CheckStop() {
    base::MutexLock lock(engine_.mutex_);
    return StopRequestedLocked();
  }

  // Waits `pause` unless a stop request comes first; true when one did.
  bool Pause(std::chrono::milliseconds pause) {
    base::MutexLock lock(engine_.mutex_);
    const auto deadline = std::chrono::steady_clock::now() + pause;
    while (!StopRequestedLocked() && engine_.changed_.WaitUntil(engine_.mutex_, deadline)) {
    }
    return stop_ != Stop::kNone;
  }

  // Changes the entry under the engine lock and returns a copy of the result.
  template <typename Change>
  VersionedTask Update(Change change) {
    base::MutexLock lock(engine_.mutex_);
    change(entry_->progress);
    engine_.Changed(*entry_);
    return engine_.Copy(*entry_);
  }

  // A final state: change the entry, then announce and save a copy (after the lock).
  template <typename Change>
  void Settle(Change change) {
    const VersionedTask copy = Update(change);
    engine_.Announce({copy});
    engine_.saveTask(copy.progress);
  }

  // message + error (or path) + URL [+ "范围," offset "-" size], at error level.
  void Log(const std::string& message, const std::string& detail, bool withRange) const {
    std::string line = message + detail + url_;
    if (withRange) line += "范围," + std::to_string(offset_) + "-" + std::to_string(size_);
    platform::LogError(line);
  }

  DownloadEngine& engine_;
  const Config config_;

  // The task in hand.
  std::shared_ptr<Entry> entry_;
  Task task_;
  std::string url_;
  int64_t size_ = 0;
  std::string modTime_;
  int64_t offset_ = 0;  // where the next byte goes
  std::unique_ptr<LocalFile> file_;

  // The attempt in hand.
  long badStatus_ = 0;
  base::Error writeError_;
  Stop stop_ = Stop::kNone;
};

void DownloadEngine::HttpDownLoad(Config config) {
  Routine routine(*this, config);
  routine.Run();
}

}  // namespace lanHttp::download
