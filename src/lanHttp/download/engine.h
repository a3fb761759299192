// The download engine: a task table keyed by share id, a bounded queue, and per cycle a fixed
// number of download routines (one file each, never one file split) plus one progress watcher
// that reports every task twice a second and ends the cycle.
//
// A cycle runs from the AddDownLoadTask call that finds the engine idle until the watcher has
// seen every routine end, sent a last sweep and reset the state. Tasks added to a running cycle
// get routines of their own as long as fewer than the profile's routine count run. The engine is an
// object so that tests can build several; all of its operations may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_set.h"
#include "common/records.h"
#include "lanHttp/download/queue.h"
#include "lanHttp/download/task.h"
#include "lanHttp/download/task_events.h"
#include "lanHttp/download/transfer_rate.h"
#include "lanHttp/download/transport.h"
#include "sqlite/history.h"

namespace lanHttp::download {

inline constexpr const char* kNotStarted = "下载任务未启动";

// What the engine works with. The pointers must outlive the engine; every function may be
// called from several threads at once and is never called with the engine lock held.
struct EngineOptions {
  DownloadClient* client = nullptr;
  LocalFiles* files = nullptr;
  // Where task rows are written (the store); its results are not examined. None: not saved.
  sqlite::HistoryWriter* history = nullptr;
  // Emits one user-interface event. Called by one thread at a time, task events of one share
  // in the order of their states; it must not wait for the engine.
  std::function<void(std::string_view, const nlohmann::ordered_json&)> emit;
  // Told every task state just before it is emitted, by the same thread and in the same order;
  // it must not wait for the engine. Empty: nothing.
  std::function<void(const TaskProgress&)> observe;
  // The profile's DownloadRoutine: the most routines a cycle runs (0 counts as 5).
  std::function<uint16_t()> routineLimit;
  // The signing headers for one request, stamped now.
  std::function<HeaderMap()> signHeaders;
  // New record ids; empty: common::GetSnowFlakeId.
  std::function<int64_t()> newId;
  // Local wall-clock time as "YYYY-MM-DD hh:mm:ss"; empty: common::LocalStoreTimeNow.
  std::function<std::string()> timeText;
  // The clock the transfer rates are measured by; empty: the steady clock.
  std::function<TransferRate::Clock::time_point()> rateClock;
  // Pause between the watcher's sweeps.
  std::chrono::milliseconds watchInterval{500};
  // Called on a routine's thread right after it found the queue empty and ended (tests add a
  // task at exactly that moment); empty: nothing.
  std::function<void()> routineEnded;
  // Called on the watcher's thread after it copied a sweep and before it hands the copies on
  // (tests let a task change meanwhile); empty: nothing.
  std::function<void()> sweepCopied;
};

class DownloadEngine {
 public:
  explicit DownloadEngine(EngineOptions options);
  // Stops a running cycle (as StopDownLoad does), waits for its reset and joins every thread.
  ~DownloadEngine();
  DownloadEngine(const DownloadEngine&) = delete;
  DownloadEngine& operator=(const DownloadEngine&) = delete;

  // Queues the downloads whose share is not in the table yet or whose task in the table has
  // ended (a continue or retry within the running cycle), records them in the store (one batch
  // of writes per call), announces each, and starts a cycle when none runs, or more routines
  // when the cycle runs fewer than the profile allows. The result has one record per input
  // record, in order: the table's current record for that share. `config` is used only when
  // this call starts the cycle.
  std::vector<common::DownLoadHistory> AddDownLoadTask(
      const Config& config, const std::vector<common::DownLoadHistory>& records, uint8_t overwrite);

  // Stops the task of `shareId`. A queued task leaves the queue at once (status 4, saved and
  // announced); for a running one, asks its routine to stop and returns once the task has
  // settled (stopped, or finished or failed before it saw the request) or has left the table.
  // Every network wait of a routine sees the request within about a second. Returns at once
  // when the share is not in the table.
  void StopTask(int64_t shareId);

  // Makes every routine stop at its next check and returns once all have ended. Fails with
  // "下载任务未启动" when no cycle runs.
  base::Error StopDownLoad();

  // A cycle is running (the close hook asks before StopDownLoad).
  bool Started() const;
  // StopDownLoad has asked every routine of the running cycle to stop.
  bool Stopping() const;

  // A copy of the table entry of `shareId`.
  std::optional<TaskProgress> getTaskProgress(int64_t shareId) const;

  // The store write for a task's current state, stamped with the time now: new values for its
  // row, or, when it has no HistoryId yet, a new row under a new id that is also stored into
  // `progress`. When `progress` is a table entry the caller holds the engine lock.
  sqlite::HistoryWrite getSaveTask(TaskProgress& progress) const;
  // Writes a task's state (a copy, never the live entry) to the store.
  void saveTask(const TaskProgress& progress) const;

  // Blocks until no cycle runs (for tests and shutdown).
  void WaitIdle() const;

 private:
  class Routine;

  // A table entry: the task's live state plus whether its routine is done with it. A task is
  // in the queue exactly while its entry is unsettled with status 1. `version` is the number
  // of the last change to `progress` (from changes_), so of two copies of a task's state the
  // one with the higher version is the newer. `received` counts the bytes its routine has
  // written (a resumed file's earlier bytes not included), which `rate` reads at each sweep.
  struct Entry {
    TaskProgress progress;
    bool settled = false;
    uint64_t version = 0;
    int64_t received = 0;
    TransferRate rate;
  };

  void HttpDownLoad(Config config);
  void Watch();
  void StartThreads(const Config& config, int routines, bool watcher);
  // Marks a change to `entry`'s state and brings its reason up to date; every change to a live
  // entry's progress is followed by this before the lock is released.
  void Changed(Entry& entry) REQUIRES(mutex_);
  // The state as it goes out, with its transfer rate.
  VersionedTask Copy(const Entry& entry) const REQUIRES(mutex_);
  // Takes a sweep's reading of `entry`'s rate at `now`; a task not downloading starts afresh
  // when it downloads again.
  void Measure(Entry& entry, TransferRate::Clock::time_point now) const REQUIRES(mutex_);
  // Hands task events on; never with the engine lock held.
  void Announce(const std::vector<VersionedTask>& tasks);
  int64_t NewId() const;
  // The time now as the rows store it.
  common::DateTime Now() const;
  void Write(const sqlite::HistoryWrite& write) const;

  const EngineOptions options_;  // constant after construction

  DownLoadQueue queue_;  // internally locked; taken inside mutex_ where both are needed

  // The engine lock. Guards every field below and the entries of tasks_. Never held across a
  // request, a file operation, a store write or an event. changed_ is signalled whenever a
  // task settles, a routine ends or the state is reset.
  mutable base::Mutex mutex_;
  mutable base::CondVar changed_;
  bool started_ GUARDED_BY(mutex_) = false;
  // Changes made to entries since construction; never reset, so versions only grow.
  uint64_t changes_ GUARDED_BY(mutex_) = 0;
  bool stopAll_ GUARDED_BY(mutex_) = false;
  uint16_t endedRoutines_ GUARDED_BY(mutex_) = 0;
  uint16_t routines_ GUARDED_BY(mutex_) = 0;
  // AddDownLoadTask calls between making their entries and queuing their tasks; the watcher
  // does not reset the table under them.
  int adding_ GUARDED_BY(mutex_) = 0;
  std::map<int64_t, std::shared_ptr<Entry>> tasks_ GUARDED_BY(mutex_);

  TaskEvents events_;  // internally locked; its lock is taken inside mutex_, never around it

  // Every routine and watcher thread started and not joined yet: finished ones are joined
  // whenever threads are started, the rest by the destructor.
  base::ThreadSet threads_;
};

}  // namespace lanHttp::download
