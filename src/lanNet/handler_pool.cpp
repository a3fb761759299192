/*
 * Runs handed-over tasks on worker threads that sleep on the condition variable until a task is
 * queued or the pool stops. Submit appends under the mutex and wakes one worker. Stop raises the
 * flag, clears the queue, wakes all workers and joins them.
 */
#include "lanNet/handler_pool.h"
#include "base/mutex.h"

#include <algorithm>
#include <utility>

namespace lanNet {

HandlerPool::HandlerPool(size_t workers, size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)) {
  workers = std::max<size_t>(workers, 1);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

HandlerPool::~HandlerPool() {
  Stop();
}

bool HandlerPool::Submit(std::function<void()> task) {
  {
    base::MutexLock lock(mutex_);
    // Refused rather than waited on, so the submitting thread never blocks.
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.NotifyOne();
  return true;
}

void HandlerPool::Stop() {
  {
    base::MutexLock lock(mutex_);
    // Only the first Stop joins; later calls find the workers already cleared.
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    queue_.clear();
  }
  wake_.NotifyAll();
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
  base::MutexLock lock(mutex_);
  workers_.clear();
}

void HandlerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(mutex_);
      while (!stopping_ && queue_.empty()) wake_.Wait(mutex_);
      // Checked before the queue, so a stopping pool runs nothing more; a task already taken still
      // finishes.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock so other workers and Submit proceed meanwhile.
    task();
  }
}

}  // namespace lanNet
