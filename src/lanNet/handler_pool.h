// A fixed set of worker threads with a bounded queue, for work that must never block the
// thread that hands it over (the multicast receive loop, the datagram handlers).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace lanNet {

// When the queue is full a task is refused, not waited for.
class HandlerPool {
 public:
  HandlerPool(size_t workers, size_t capacity);
  ~HandlerPool();  // Stop()
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False when the queue is full or the pool is stopped; the task is then dropped.
  bool Submit(std::function<void()> task);
  // Drops queued tasks, refuses new ones, and waits for the running ones. Idempotent.
  void Stop();

 private:
  void Work();

  const size_t capacity_;
  base::Mutex mutex_;
  base::CondVar wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_;  // constant after construction until Stop joins them
};

}  // namespace lanNet
