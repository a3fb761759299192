// The bounded first-in first-out queue of download tasks that the routines of a cycle share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "base/mutex.h"
#include "lanHttp/download/task.h"

namespace lanHttp::download {

// Safe for any number of threads. No operation ever waits for room or for a task.
class DownLoadQueue {
 public:
  static constexpr size_t kCapacity = 1000;

  // Adds at the tail; false at once when kCapacity tasks are waiting.
  bool Push(Task task);
  // Takes the head; {empty task, false} at once when the queue is empty.
  std::pair<Task, bool> Pop();
  uint16_t Length() const;
  // Takes out the waiting task of `shareId`, if any; false when there was none.
  bool Remove(int64_t shareId);
  // Discards every waiting task.
  void Clear();

 private:
  mutable base::Mutex mutex_;
  std::deque<Task> queue_ GUARDED_BY(mutex_);
};

// An empty queue with room for kCapacity tasks.
inline DownLoadQueue NewDownLoadQueue() {
  return DownLoadQueue();
}

}  // namespace lanHttp::download
