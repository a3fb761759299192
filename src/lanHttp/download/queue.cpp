/*
 * Every operation holds mutex_ only for its own step and never waits for room or for a task.
 */
#include "lanHttp/download/queue.h"
#include "base/mutex.h"

#include <algorithm>

namespace lanHttp::download {

bool DownLoadQueue::Push(Task task) {
  base::MutexLock lock(mutex_);
  // A full queue refuses the task instead of waiting.
  if (queue_.size() >= kCapacity) return false;
  queue_.push_back(std::move(task));
  return true;
}

std::pair<Task, bool> DownLoadQueue::Pop() {
  base::MutexLock lock(mutex_);
  // The empty Task returned is only a placeholder; callers check the flag.
  if (queue_.empty()) return {Task{}, false};
  Task task = std::move(queue_.front());
  queue_.pop_front();
  return {std::move(task), true};
}

uint16_t DownLoadQueue::Length() const {
  base::MutexLock lock(mutex_);
  return static_cast<uint16_t>(queue_.size());
}

bool DownLoadQueue::Remove(int64_t shareId) {
  base::MutexLock lock(mutex_);
  // Only the first waiting task of the share is taken out.
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Task& task) {
    return task.DownLoadHistory.Share.ShareId == shareId;
  });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

void DownLoadQueue::Clear() {
  base::MutexLock lock(mutex_);
  queue_.clear();
}

}  // namespace lanHttp::download
