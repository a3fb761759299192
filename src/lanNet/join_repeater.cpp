#include "lanNet/join_repeater.h"
#include "base/mutex.h"

#include <utility>

namespace lanNet {

JoinRepeater::JoinRepeater(std::function<void()> send,
                           std::vector<std::chrono::milliseconds> delays)
    : send_(std::move(send)), delays_(std::move(delays)) {}

JoinRepeater::~JoinRepeater() {
  Stop();
}

void JoinRepeater::Start() {
  {
    base::MutexLock lock(mutex_);
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    due_.clear();
    for (auto delay : delays_) due_.push_back(now + delay);
    if (!running_) {
      // A thread that ran out of work has returned (or is about to, without the lock).
      if (thread_.joinable()) thread_.join();
      running_ = true;
      thread_ = std::thread([this] { Run(); });
    }
  }
  wake_.NotifyAll();
}

void JoinRepeater::Cancel() {
  {
    base::MutexLock lock(mutex_);
    due_.clear();
  }
  wake_.NotifyAll();
}

void JoinRepeater::Stop() {
  std::thread running;
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
    due_.clear();
    running = std::move(thread_);
  }
  wake_.NotifyAll();
  if (running.joinable()) running.join();
}

void JoinRepeater::Run() {
  base::MutexLock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) break;  // no thread waits idle between plans
    const auto next = due_.front();
    if (wake_.WaitUntil(mutex_, next)) continue;
    if (stopping_ || due_.empty() || due_.front() != next) continue;
    due_.erase(due_.begin());
    lock.Unlock();  // the send does network I/O
    send_();
    lock.Lock();
  }
  running_ = false;
}

}  // namespace lanNet
