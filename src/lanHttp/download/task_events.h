// The one way task events leave the download engine: in the order the engine took the states
// they describe, never an older state of a task after a newer one.
//
// The engine's threads (routines, the watcher's sweeps, the callers that queue or cancel)
// copy a task's state under the engine lock together with its version, the engine-wide
// number of the last change made to it, and hand the copy on after the lock. Two threads can
// hand theirs on in either order, so a sweep that copied "running" just before a routine
// ended its task may arrive after the routine's final event. This class is where that is
// decided: an event whose version is older than the last one passed on for its share is
// dropped, and the rest go out one at a time, first in first out, on whichever calling thread
// finds nobody else emitting.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "lanHttp/download/task.h"

namespace lanHttp::download {

// A task's state as copied under the engine lock, with the version it had then.
struct VersionedTask {
  uint64_t version = 0;
  TaskProgress progress;
};

class TaskEvents {
 public:
  // Emits one task event. Called without this class's lock, by one thread at a time, in order.
  // It may hand on further events (they go out after it returns).
  using Emit = std::function<void(const TaskProgress&)>;

  explicit TaskEvents(Emit emit);
  TaskEvents(const TaskEvents&) = delete;
  TaskEvents& operator=(const TaskEvents&) = delete;

  // Queues `tasks` in their order, each unless an event of a later version of its share was
  // queued before. When no thread is emitting, this one emits the queue (what others queue
  // meanwhile included) before it returns; otherwise it returns at once and the emitting
  // thread takes them. Never call with the engine lock held.
  void HandOn(const std::vector<VersionedTask>& tasks);

  // Returns once every event queued so far has been emitted. Not from inside an emit.
  void WaitDrained() const;

  // Forgets every share: from now on only versions above `floor` pass. Called when the engine
  // clears its table; every state copied before then has version `floor` or lower.
  void Forget(uint64_t floor);

 private:
  const Emit emit_;  // constant after construction

  // Guards the fields below. Never held while emit_ runs.
  mutable base::Mutex mutex_;
  mutable base::CondVar emitted_;  // signalled when an emit loop ends
  uint64_t floor_ GUARDED_BY(mutex_) = 0;
  // The version of the last event queued per share; only shares of the engine's current table.
  std::map<int64_t, uint64_t> queuedVersions_ GUARDED_BY(mutex_);
  std::deque<TaskProgress> waiting_ GUARDED_BY(mutex_);
  // The thread running the emit loop, if any.
  std::thread::id emitter_ GUARDED_BY(mutex_);
};

}  // namespace lanHttp::download
