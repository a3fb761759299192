/*
 * Join and Finished both update the lanes and the running set under the mutex, collect what may
 * start through TakeStartable, and call Launch only after unlocking, so start_ and any Done it
 * calls at once never run under the lock. Remembered outcomes decide whether a join is dropped as
 * settled and which lane it enters. Stop and WaitIdle sleep on changed_, which Finished signals.
 */
#include "lanNet/join_scheduler.h"

#include <algorithm>
#include <utility>

namespace lanNet {

JoinScheduler::JoinScheduler(Start start, Options options, Clock clock)
    : start_(std::move(start)), options_(options), clock_(std::move(clock)) {}

JoinScheduler::~JoinScheduler() {
  Stop();
}

void JoinScheduler::Join(const std::string& ip) {
  std::vector<std::string> startable;
  {
    base::MutexLock lock(mutex_);
    if (stopped_ || running_.count(ip) != 0 || waiting_.count(ip) != 0) return;
    const auto known = outcomes_.find(ip);
    const auto now = clock_();
    bool afterFailure = false;
    if (known != outcomes_.end()) {
      const auto age = now - known->second.at;
      // With settled at 1000 ms, a success 400 ms ago drops this join; one 1500 ms ago lets it
      // queue in the first lane.
      if (known->second.succeeded && age < options_.settled) return;
      // A failure older than failureMemory counts as no failure: the address goes to the first
      // lane.
      afterFailure = !known->second.succeeded && age < options_.failureMemory;
    }
    std::deque<std::string>& lane = afterFailure ? failed_ : fresh_;
    // A maxWaiting of 0 is treated as 1; the dropped oldest address also leaves waiting_.
    if (lane.size() >= std::max<size_t>(options_.maxWaiting, 1)) {
      waiting_.erase(lane.front());
      lane.pop_front();
    }
    lane.push_back(ip);
    waiting_.insert(ip);
    startable = TakeStartable();
  }
  Launch(startable);
}

void JoinScheduler::Forget(const std::string& ip) {
  base::MutexLock lock(mutex_);
  const auto known = outcomes_.find(ip);
  if (known != outcomes_.end() && known->second.succeeded) outcomes_.erase(known);
}

std::vector<std::string> JoinScheduler::TakeStartable() {
  std::vector<std::string> startable;
  // The first lane always wins. With maxInFlight 64 and maxInFlightAfterFailure 32, an empty first
  // lane and 32 second-lane exchanges running, the loop stops with 32 places still free.
  while (running_.size() < options_.maxInFlight) {
    if (!fresh_.empty()) {
      startable.push_back(std::move(fresh_.front()));
      fresh_.pop_front();
      // The flag records the lane, so Finished knows whether to lower runningAfterFailure_.
      running_.emplace(startable.back(), false);
    } else if (!failed_.empty() && runningAfterFailure_ < options_.maxInFlightAfterFailure) {
      startable.push_back(std::move(failed_.front()));
      failed_.pop_front();
      running_.emplace(startable.back(), true);
      ++runningAfterFailure_;
    } else {
      break;
    }
    waiting_.erase(startable.back());
  }
  return startable;
}

void JoinScheduler::Launch(const std::vector<std::string>& ips) {
  for (const std::string& ip : ips)
    start_(ip, [this, ip](bool succeeded) { Finished(ip, succeeded); });
}

void JoinScheduler::Finished(const std::string& ip, bool succeeded) {
  std::vector<std::string> startable;
  {
    base::MutexLock lock(mutex_);
    const auto entry = running_.find(ip);
    if (entry == running_.end()) return;  // a second report; the first one counted
    if (entry->second) --runningAfterFailure_;
    running_.erase(entry);
    Remember(ip, {clock_(), succeeded});
    // After Stop nothing new starts, though the outcome is still recorded.
    if (!stopped_) startable = TakeStartable();
    // Under the lock: once Stop sees nothing running, this object may be gone.
    changed_.NotifyAll();
  }
  Launch(startable);
}

void JoinScheduler::Remember(const std::string& ip, Outcome outcome) {
  // Only a new address can overflow the map; an already remembered one is overwritten in place.
  if (outcomes_.count(ip) == 0 && outcomes_.size() >= options_.maxRemembered) {
    // Outcomes that no longer change anything make room first; when none has expired the
    // address is simply not remembered, and its next join counts as a first one.
    const auto now = outcome.at;
    std::erase_if(outcomes_, [&](const auto& entry) {
      const auto age = now - entry.second.at;
      return entry.second.succeeded ? age >= options_.settled : age >= options_.failureMemory;
    });
    if (outcomes_.size() >= options_.maxRemembered) return;
  }
  outcomes_[ip] = outcome;
}

void JoinScheduler::WaitIdle() {
  base::MutexLock lock(mutex_);
  while (!running_.empty() || !waiting_.empty()) changed_.Wait(mutex_);
}

void JoinScheduler::Stop() {
  base::MutexLock lock(mutex_);
  stopped_ = true;
  fresh_.clear();
  failed_.clear();
  waiting_.clear();
  while (!running_.empty()) changed_.Wait(mutex_);
}

JoinScheduler::Snapshot JoinScheduler::Look() {
  base::MutexLock lock(mutex_);
  Snapshot snapshot;
  // running_ is a std::map, so the addresses come out sorted.
  for (const auto& [ip, afterFailure] : running_) snapshot.running.push_back(ip);
  snapshot.waiting.assign(fresh_.begin(), fresh_.end());
  snapshot.waiting.insert(snapshot.waiting.end(), failed_.begin(), failed_.end());
  return snapshot;
}

}  // namespace lanNet
