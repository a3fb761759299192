#include "lanHttp/download/engine.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/mutex.h"
#include "common/datetime.h"
#include "common/snowflake.h"
#include "lanHttp/download/reason.h"
#include "protocol/protocol.h"

namespace lanHttp::download {
namespace {

constexpr uint16_t kDefaultRoutines = 5;

// A new row for `h` created and updated at `now`; the live record keeps its own times.
sqlite::HistoryWrite NewRow(const common::DownLoadHistory& h, const common::DateTime& now) {
  sqlite::HistoryWrite write{sqlite::HistoryWrite::Kind::kAdd, h};
  write.record.CreateTime = now;
  write.record.UpdateTime = now;
  return write;
}

}  // namespace

DownloadEngine::DownloadEngine(EngineOptions options)
    : options_(std::move(options)), events_([this](const TaskProgress& progress) {
        if (options_.observe) options_.observe(progress);
        if (options_.emit)
          options_.emit(protocol::kEventDownloadTask, nlohmann::ordered_json(progress));
      }) {}

DownloadEngine::~DownloadEngine() {
  if (Started()) StopDownLoad();
  WaitIdle();
  threads_.JoinAll();
}

bool DownloadEngine::Started() const {
  base::MutexLock lock(mutex_);
  return started_;
}

bool DownloadEngine::Stopping() const {
  base::MutexLock lock(mutex_);
  return stopAll_;
}

void DownloadEngine::WaitIdle() const {
  {
    base::MutexLock lock(mutex_);
    while (started_) changed_.Wait(mutex_);
  }
  // The cycle's last events may still be on their way out from another thread.
  events_.WaitDrained();
}

std::optional<TaskProgress> DownloadEngine::getTaskProgress(int64_t shareId) const {
  base::MutexLock lock(mutex_);
  auto it = tasks_.find(shareId);
  if (it == tasks_.end()) return std::nullopt;
  return it->second->progress;
}

int64_t DownloadEngine::NewId() const {
  return options_.newId ? options_.newId() : common::GetSnowFlakeId();
}

common::DateTime DownloadEngine::Now() const {
  const std::string text = options_.timeText ? options_.timeText() : common::LocalStoreTimeNow();
  return common::DateTime::FromStoreText(text).value_or(common::DateTime());
}

void DownloadEngine::Write(const sqlite::HistoryWrite& write) const {
  if (options_.history) options_.history->Write(write);
}

sqlite::HistoryWrite DownloadEngine::getSaveTask(TaskProgress& progress) const {
  const common::DateTime now = Now();
  common::DownLoadHistory& h = progress.DownLoadHistory;
  if (h.HistoryId != 0) {
    sqlite::HistoryWrite write{sqlite::HistoryWrite::Kind::kSave, h};
    write.record.UpdateTime = now;
    return write;
  }
  h.HistoryId = NewId();
  return NewRow(h, now);
}

void DownloadEngine::saveTask(const TaskProgress& progress) const {
  TaskProgress copy = progress;
  Write(getSaveTask(copy));
}

void DownloadEngine::Changed(Entry& entry) {
  common::DownLoadHistory& h = entry.progress.DownLoadHistory;
  h.Reason = DownloadReason(h.Status, entry.progress.Err);
  entry.version = ++changes_;
}

VersionedTask DownloadEngine::Copy(const Entry& entry) const {
  VersionedTask copy{entry.version, entry.progress};
  const common::DownLoadHistory& h = entry.progress.DownLoadHistory;
  if (h.Status == common::kStatusDownloading) {
    copy.progress.Speed = entry.rate.BytesPerSecond();
    copy.progress.SecondsLeft = entry.rate.SecondsFor(h.Size - h.Finish);
  }
  return copy;
}

void DownloadEngine::Measure(Entry& entry, TransferRate::Clock::time_point now) const {
  if (entry.progress.DownLoadHistory.Status == common::kStatusDownloading) {
    entry.rate.Add(now, entry.received);
  } else {
    entry.rate.Reset();
  }
}

void DownloadEngine::Announce(const std::vector<VersionedTask>& tasks) {
  events_.HandOn(tasks);
}

std::vector<common::DownLoadHistory> DownloadEngine::AddDownLoadTask(
    const Config& config, const std::vector<common::DownLoadHistory>& records, uint8_t overwrite) {
  // Ids and the time are made before the lock is taken: making an id may wait for the clock.
  std::vector<int64_t> newIds;
  for (const common::DownLoadHistory& record : records)
    newIds.push_back(record.HistoryId == 0 ? NewId() : 0);
  const common::DateTime now = Now();
  uint16_t limit = options_.routineLimit ? options_.routineLimit() : kDefaultRoutines;
  if (limit == 0) limit = kDefaultRoutines;

  std::vector<common::DownLoadHistory> result;
  std::vector<sqlite::HistoryWrite> writes;
  std::vector<std::pair<Task, std::shared_ptr<Entry>>> queued;
  {
    base::MutexLock lock(mutex_);
    ++adding_;  // keeps the watcher from resetting the entries made here before they are queued
    for (size_t i = 0; i < records.size(); ++i) {
      const common::DownLoadHistory& record = records[i];
      const int64_t shareId = record.Share.ShareId;
      // A share whose task is queued or running answers with that task. One whose task has
      // ended in this cycle (a continue or a retry) gets a fresh entry and is queued again.
      if (auto it = tasks_.find(shareId); it != tasks_.end() && !it->second->settled) {
        result.push_back(it->second->progress.DownLoadHistory);
        continue;
      }
      auto entry = std::make_shared<Entry>();
      common::DownLoadHistory& h = entry->progress.DownLoadHistory;
      h = record;
      h.Finish = 0;
      if (h.HistoryId == 0) {
        h.HistoryId = newIds[i];
        writes.push_back(NewRow(h, now));
      } else {
        writes.push_back(getSaveTask(entry->progress));
      }
      Changed(*entry);
      result.push_back(h);
      // The queued task carries the record's id so that later saves update this row.
      Task task{record, overwrite};
      task.DownLoadHistory.HistoryId = h.HistoryId;
      queued.emplace_back(std::move(task), entry);
      tasks_[shareId] = std::move(entry);
    }
  }

  for (const sqlite::HistoryWrite& write : writes) Write(write);

  int startRoutines = 0;
  bool startCycle = false;
  std::vector<VersionedTask> announcements;
  {
    base::MutexLock lock(mutex_);
    for (auto& [task, entry] : queued) {
      // A task cancelled or replaced meanwhile is not queued (and not announced as queued).
      const int64_t shareId = task.DownLoadHistory.Share.ShareId;
      auto it = tasks_.find(shareId);
      if (it == tasks_.end() || it->second != entry) continue;
      if (!entry->settled) queue_.Push(std::move(task));  // a full queue drops the task
      announcements.push_back(Copy(*entry));
    }
    const uint16_t waiting = queue_.Length();
    if (!started_) {
      started_ = true;
      stopAll_ = false;
      routines_ = std::min<uint16_t>(waiting, limit);
      endedRoutines_ = 0;
      startRoutines = routines_;
      startCycle = true;
    } else if (!stopAll_) {
      // Routines end when they find the queue empty, so every running one is busy with a
      // task: the waiting tasks get routines of their own up to the limit. This also serves
      // tasks added after the last routine has ended but before the watcher's reset.
      const uint16_t running = routines_ - endedRoutines_;
      if (running < limit && waiting > 0) {
        startRoutines = std::min<int>(limit - running, waiting);
        routines_ += startRoutines;
      }
    }
  }
  changed_.NotifyAll();

  // The "queued" announcements go out before the add counts as done: the watcher's last sweep
  // waits for that, so a task that a routine finishes meanwhile still ends on its final state.
  Announce(announcements);
  {
    base::MutexLock lock(mutex_);
    --adding_;
  }
  changed_.NotifyAll();
  if (startCycle || startRoutines > 0) StartThreads(config, startRoutines, startCycle);
  return result;
}

void DownloadEngine::StartThreads(const Config& config, int routines, bool watcher) {
  for (int i = 0; i < routines; ++i) threads_.Start([this, config] { HttpDownLoad(config); });
  if (watcher) threads_.Start([this] { Watch(); });
}

void DownloadEngine::StopTask(int64_t shareId) {
  base::MutexLock lock(mutex_);
  auto it = tasks_.find(shareId);
  if (it == tasks_.end()) return;
  std::shared_ptr<Entry> entry = it->second;
  entry->progress.Signal = 1;
  Changed(*entry);
  if (!entry->settled && entry->progress.DownLoadHistory.Status == common::kStatusQueued) {
    // Not taken by a routine yet: it leaves the queue now rather than when a routine reaches it.
    queue_.Remove(shareId);
    entry->progress.DownLoadHistory.Status = common::kStatusStopped;
    entry->settled = true;
    Changed(*entry);
    const VersionedTask copy = Copy(*entry);
    lock.Unlock();
    changed_.NotifyAll();
    Announce({copy});
    saveTask(copy.progress);
    return;
  }
  changed_.NotifyAll();  // a routine pausing between attempts looks again
  for (;;) {
    auto now = tasks_.find(shareId);
    if (entry->settled || now == tasks_.end() || now->second != entry) break;
    changed_.Wait(mutex_);
  }
}

base::Error DownloadEngine::StopDownLoad() {
  base::MutexLock lock(mutex_);
  if (!started_) return base::Error(kNotStarted);
  stopAll_ = true;
  changed_.NotifyAll();
  while (endedRoutines_ != routines_ && started_) changed_.Wait(mutex_);
  return {};
}

void DownloadEngine::Watch() {
  for (;;) {
    bool allEnded = false;
    uint16_t routinesSwept = 0;
    std::vector<VersionedTask> sweep;
    {
      base::MutexLock lock(mutex_);
      allEnded = endedRoutines_ == routines_ && adding_ == 0;
      routinesSwept = routines_;
      const TransferRate::Clock::time_point now =
          options_.rateClock ? options_.rateClock() : TransferRate::Clock::now();
      sweep.reserve(tasks_.size());
      for (const auto& [shareId, entry] : tasks_) {
        Measure(*entry, now);
        sweep.push_back(Copy(*entry));
      }
    }
    // In the order the tasks last changed, so the page sees one routine's file end before the
    // file that routine took next starts.
    std::sort(sweep.begin(), sweep.end(),
              [](const VersionedTask& a, const VersionedTask& b) { return a.version < b.version; });
    if (options_.sweepCopied) options_.sweepCopied();
    Announce(sweep);

    base::MutexLock lock(mutex_);
    // A routine started for a late task since the look above means the sweep just sent is
    // not the last one.
    if (allEnded && routines_ == routinesSwept && endedRoutines_ == routines_ && adding_ == 0) {
      routines_ = 0;
      endedRoutines_ = 0;
      started_ = false;
      stopAll_ = false;
      tasks_.clear();
      // Every state copied so far is older than what the last sweep just handed on.
      events_.Forget(changes_);
      // Cleared under the engine lock so that no task queued by a new cycle is discarded.
      queue_.Clear();
      lock.Unlock();
      changed_.NotifyAll();
      return;
    }
    // Woken early once the last routine has ended, so the final sweep is not delayed.
    const auto deadline = std::chrono::steady_clock::now() + options_.watchInterval;
    while (!(endedRoutines_ == routines_ && adding_ == 0) && changed_.WaitUntil(mutex_, deadline)) {
    }
  }
}

}  // namespace lanHttp::download
