// Threads started one by one over an object's life, joined without ever waiting for one that
// still runs: each start first joins the threads that have finished (a thread says so as its
// last act, so that join returns at once); JoinAll joins the rest.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace base {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { JoinAll(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `body` on a thread of its own. Any thread, the set's own ones included.
  void Start(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<Worker> finished;
    {
      MutexLock lock(mutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      threads_.push_back(Worker{std::thread([body = std::move(body), done] {
                                  body();
                                  done->store(true);
                                }),
                                done});
    }
    for (Worker& worker : finished) worker.thread.join();
  }

  // Waits for every thread started so far. Never from one of them.
  void JoinAll() {
    std::vector<Worker> threads;
    {
      MutexLock lock(mutex_);
      threads.swap(threads_);
    }
    for (Worker& worker : threads) worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex mutex_;  // guards threads_
  std::vector<Worker> threads_ GUARDED_BY(mutex_);
};

}  // namespace base
