#include "lanHttp/download/task_events.h"

#include <algorithm>
#include <utility>

namespace lanHttp::download {

TaskEvents::TaskEvents(Emit emit) : emit_(std::move(emit)) {}

void TaskEvents::HandOn(const std::vector<VersionedTask>& tasks) {
  base::MutexLock lock(mutex_);
  for (const VersionedTask& task : tasks) {
    if (task.version <= floor_) continue;
    uint64_t& last = queuedVersions_[task.progress.DownLoadHistory.Share.ShareId];
    // An equal version is the same state again (a sweep of a task that did not change): it
    // still goes out, so that every sweep reaches the page whole.
    if (task.version < last) continue;
    last = task.version;
    waiting_.push_back(task.progress);
  }
  // Someone is emitting (this thread further up its stack, or another): that loop takes what
  // was just queued, in order. Waiting for it here could wait for ourselves, or for an emit
  // that waits for this thread.
  if (emitter_ != std::thread::id()) return;
  // Nobody is emitting: this thread empties the queue, including what others hand on
  // meanwhile, so events leave in the order they were queued.
  emitter_ = std::this_thread::get_id();
  while (!waiting_.empty()) {
    const TaskProgress next = std::move(waiting_.front());
    waiting_.pop_front();
    lock.Unlock();
    if (emit_) emit_(next);
    lock.Lock();
  }
  emitter_ = std::thread::id();
  emitted_.NotifyAll();
}

void TaskEvents::WaitDrained() const {
  base::MutexLock lock(mutex_);
  while (emitter_ != std::thread::id() || !waiting_.empty()) emitted_.Wait(mutex_);
}

void TaskEvents::Forget(uint64_t floor) {
  base::MutexLock lock(mutex_);
  floor_ = std::max(floor_, floor);
  queuedVersions_.clear();
}

}  // namespace lanHttp::download
