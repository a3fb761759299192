#include "lanHttp/download/engine.h"

#include <algorithm>
#include <utility>

#include "common/datetime.h"
#include "common/snowflake.h"

namespace lanHttp::download {
namespace {

constexpr uint16_t kDefaultRoutines = 5;

}  // namespace

DownloadEngine::DownloadEngine(EngineOptions options) : options_(std::move(options)) {}

DownloadEngine::~DownloadEngine() {
  if (Started()) StopDownLoad();
  WaitIdle();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsMutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

bool DownloadEngine::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool DownloadEngine::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopAll_;
}

void DownloadEngine::WaitIdle() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !started_; });
}

std::optional<TaskProgress> DownloadEngine::getTaskProgress(int64_t shareId) const {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(shareId);
  if (it == tasks_.end()) return std::nullopt;
  return it->second->progress;
}

int64_t DownloadEngine::NewHistoryId() const {
  return options_.newId ? options_.newId() : common::GetSnowFlakeId();
}

SaveStatement DownloadEngine::getSaveTaskSql(TaskProgress& progress) const {
  return SaveStatementFor(progress, progress.DownLoadHistory.HistoryId != 0 ? 0 : NewHistoryId());
}

SaveStatement DownloadEngine::SaveStatementFor(TaskProgress& progress, int64_t newId) const {
  const std::string now = options_.timeText ? options_.timeText() : common::LocalStoreTimeNow();
  common::DownLoadHistory& h = progress.DownLoadHistory;
  if (h.HistoryId != 0) {
    return {
        "update download_history set title=?,local_path=?,ip=?,ext=?,size=?,finish=?,"
        "status=?,update_time=? where history_id=?",
        {h.Title, h.LocalPath, h.Ip, h.Ext, h.Size, h.Finish, h.Status, now, h.HistoryId}};
  }
  h.HistoryId = newId;
  return {
      "insert into download_history(history_id,share_id,title,local_path,ip,ext,size,finish,"
      "status,create_time,update_time) values(?,?,?,?,?,?,?,?,?,?,?)",
      {h.HistoryId, h.Share.ShareId, h.Title, h.LocalPath, h.Ip, h.Ext, h.Size, h.Finish, h.Status,
       now, now}};
}

void DownloadEngine::saveTask(const TaskProgress& progress) const {
  TaskProgress copy = progress;
  SaveStatement statement = getSaveTaskSql(copy);
  if (options_.exec) options_.exec(statement.sql, statement.values);
}

void DownloadEngine::Emit(const TaskProgress& progress) const {
  if (options_.emit) options_.emit(kTaskEvent, nlohmann::ordered_json(progress));
}

common::Result<std::vector<common::DownLoadHistory>> DownloadEngine::AddDownLoadTask(
    const Config& config, const std::vector<common::DownLoadHistory>& records, uint8_t overwrite) {
  std::vector<common::DownLoadHistory> result;
  std::vector<SaveStatement> statements;
  std::vector<Task> queued;
  // The id generator may wait for the clock, so ids are taken before the lock: one for each
  // record that has no row yet (a record already in the table leaves its id unused).
  std::vector<int64_t> newIds;
  newIds.reserve(records.size());
  for (const common::DownLoadHistory& record : records)
    newIds.push_back(record.HistoryId != 0 ? 0 : NewHistoryId());
  {
    std::lock_guard lock(mutex_);
    ++adding_;  // keeps the watcher from resetting the entries made here before they are queued
    for (std::size_t i = 0; i < records.size(); ++i) {
      const common::DownLoadHistory& record = records[i];
      const int64_t shareId = record.Share.ShareId;
      if (auto it = tasks_.find(shareId); it != tasks_.end()) {
        result.push_back(it->second->progress.DownLoadHistory);
        continue;
      }
      auto entry = std::make_shared<Entry>();
      entry->progress.DownLoadHistory = record;
      entry->progress.DownLoadHistory.Finish = 0;
      statements.push_back(SaveStatementFor(entry->progress, newIds[i]));
      result.push_back(entry->progress.DownLoadHistory);
      // The queued task carries the record's id so that later saves update this row.
      Task task{record, overwrite};
      task.DownLoadHistory.HistoryId = entry->progress.DownLoadHistory.HistoryId;
      queued.push_back(std::move(task));
      tasks_.emplace(shareId, std::move(entry));
    }
  }

  for (const SaveStatement& statement : statements)
    if (options_.exec) options_.exec(statement.sql, statement.values);

  uint16_t limit = options_.routineLimit ? options_.routineLimit() : kDefaultRoutines;
  if (limit == 0) limit = kDefaultRoutines;

  int startRoutines = 0;
  bool startCycle = false;
  std::vector<TaskProgress> announcements;
  {
    std::lock_guard lock(mutex_);
    for (Task& task : queued) {
      const int64_t shareId = task.DownLoadHistory.Share.ShareId;
      queue_.Push(std::move(task));  // a full queue drops the task; its entry and row remain
      if (auto it = tasks_.find(shareId); it != tasks_.end())
        announcements.push_back(it->second->progress);
    }
    if (!started_) {
      started_ = true;
      stopAll_ = false;
      routines_ = std::min<uint16_t>(queue_.Length(), limit);
      endedRoutines_ = 0;
      startRoutines = routines_;
      startCycle = true;
    } else if (!stopAll_ && endedRoutines_ == routines_ && queue_.Length() > 0) {
      // Every routine of this cycle has already ended and the watcher is about to reset:
      // without one more routine these tasks would be discarded.
      ++routines_;
      startRoutines = 1;
    }
    --adding_;
  }
  changed_.notify_all();

  for (const TaskProgress& progress : announcements) Emit(progress);
  if (startCycle || startRoutines > 0) StartThreads(config, startRoutines, startCycle);
  return result;
}

void DownloadEngine::StartThreads(const Config& config, int routines, bool watcher) {
  std::vector<std::thread> finished;
  std::lock_guard lock(threadsMutex_);
  if (watcher) finished.swap(threads_);  // a new cycle: every earlier thread has ended
  for (int i = 0; i < routines; ++i)
    threads_.emplace_back([this, config] { HttpDownLoad(config); });
  if (watcher) threads_.emplace_back([this] { Watch(); });
  for (std::thread& thread : finished) thread.join();
}

common::Error DownloadEngine::StopTask(int64_t shareId) {
  std::unique_lock lock(mutex_);
  auto it = tasks_.find(shareId);
  if (it == tasks_.end()) return {};
  std::shared_ptr<Entry> entry = it->second;
  entry->progress.Signal = 1;
  changed_.wait(lock, [&] {
    auto now = tasks_.find(shareId);
    return entry->settled || now == tasks_.end() || now->second != entry;
  });
  return {};
}

common::Error DownloadEngine::StopDownLoad() {
  std::unique_lock lock(mutex_);
  if (!started_) return common::Error(kNotStarted);
  stopAll_ = true;
  changed_.wait(lock, [&] { return endedRoutines_ == routines_ || !started_; });
  return {};
}

void DownloadEngine::Watch() {
  for (;;) {
    bool allEnded = false;
    uint16_t routinesSwept = 0;
    std::vector<TaskProgress> sweep;
    {
      std::lock_guard lock(mutex_);
      allEnded = endedRoutines_ == routines_ && adding_ == 0;
      routinesSwept = routines_;
      sweep.reserve(tasks_.size());
      for (const auto& [shareId, entry] : tasks_) sweep.push_back(entry->progress);
    }
    for (const TaskProgress& progress : sweep) Emit(progress);

    std::unique_lock lock(mutex_);
    // A routine started for a late task since the look above means the sweep just sent is
    // not the last one.
    if (allEnded && routines_ == routinesSwept && endedRoutines_ == routines_ && adding_ == 0) {
      routines_ = 0;
      endedRoutines_ = 0;
      started_ = false;
      stopAll_ = false;
      tasks_.clear();
      // Cleared under the engine lock so that no task queued by a new cycle is discarded.
      queue_.Clear();
      lock.unlock();
      changed_.notify_all();
      return;
    }
    // Woken early once the last routine has ended, so the final sweep is not delayed.
    changed_.wait_for(lock, options_.watchInterval,
                      [&] { return endedRoutines_ == routines_ && adding_ == 0; });
  }
}

}  // namespace lanHttp::download
