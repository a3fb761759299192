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
    ++queuedCount_;
  }
  const uint64_t mine = queuedCount_;
  const std::thread::id self = std::this_thread::get_id();
  // Handed on from inside an emit: the loop running further up this thread's stack takes
  // them once that emit returns; waiting here would wait for ourselves.
  if (emitter_ == self) return;
  while (emitter_ != std::thread::id() && emittedCount_ < mine) emitted_.Wait(mutex_);
  if (emittedCount_ >= mine) return;
  // Nobody is emitting and ours are still waiting: this thread empties the queue, including
  // what others hand on meanwhile, so events leave in the order they were queued.
  emitter_ = self;
  while (!waiting_.empty()) {
    const TaskProgress next = std::move(waiting_.front());
    waiting_.pop_front();
    lock.Unlock();
    if (emit_) emit_(next);
    lock.Lock();
    ++emittedCount_;
    emitted_.NotifyAll();
  }
  emitter_ = std::thread::id();
  emitted_.NotifyAll();
}

void TaskEvents::Forget(uint64_t floor) {
  base::MutexLock lock(mutex_);
  floor_ = std::max(floor_, floor);
  queuedVersions_.clear();
}

}  // namespace lanHttp::download
