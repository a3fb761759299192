// Which join gets an exchange, and when. A join datagram asks this host to exchange records
// with its sender; anyone with the packet key can send thousands of them from many addresses
// whose exchanges never end well (nobody there, or a listener that never answers). The
// scheduler keeps such a burst from delaying a genuine newcomer:
//  - at most Options::maxInFlight exchanges at once, one per address; a join from an address
//    whose exchange is waiting or running, or succeeded moments ago, is coalesced with it;
//  - an address whose last exchange failed waits in a second lane, which is served only while
//    the first is empty and may hold at most Options::maxInFlightAfterFailure of the places,
//    so the rest stay free for addresses that have not failed;
//  - each lane holds a bounded number of waiting addresses, and a full lane drops its oldest:
//    a new join is never refused in favour of a stale one.
//
// No sockets here: exchanges start through the function given, which reports their outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace lanNet {

class JoinScheduler {
 public:
  struct Options {
    size_t maxInFlight = 64;
    size_t maxInFlightAfterFailure = 32;  // of maxInFlight
    size_t maxWaiting = 256;              // per lane
    // A join this soon after a successful exchange with its address brings nothing newer: the
    // copies a sender's other adapters sent, or ones that waited in the datagram queue.
    std::chrono::milliseconds settled{1000};
    // How long a failed exchange keeps its address in the second lane, unless one succeeds.
    std::chrono::milliseconds failureMemory{std::chrono::minutes(10)};
    size_t maxRemembered = 4096;  // addresses whose outcome is remembered
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Reports an exchange's outcome: true when it succeeded. Called exactly once, from any
  // thread, possibly before the start function returns.
  using Done = std::function<void(bool succeeded)>;
  // Starts the exchange with an address and returns without waiting for it.
  using Start = std::function<void(const std::string& ip, Done done)>;

  // `start` runs on the thread of the Join or Done that made room, never under the
  // scheduler's lock.
  JoinScheduler(Start start, Options options, Clock clock);
  JoinScheduler(Start start, Options options)
      : JoinScheduler(std::move(start), options, std::chrono::steady_clock::now) {}
  // Stop().
  ~JoinScheduler();
  JoinScheduler(const JoinScheduler&) = delete;
  JoinScheduler& operator=(const JoinScheduler&) = delete;

  // A join (or a reason to ask for the record) from `ip`; returns at once. Any thread.
  void Join(const std::string& ip);
  // `ip` has left: its next join is exchanged however recently the last one succeeded.
  void Forget(const std::string& ip);

  // Waits until nothing waits or runs (tests; never from a start function or Done).
  void WaitIdle();
  // Drops what waits and waits for the exchanges that run. Later joins are dropped. Idempotent.
  void Stop();

  // What is running and waiting, for tests and the log.
  struct Snapshot {
    std::vector<std::string> running;  // sorted
    std::vector<std::string> waiting;  // first lane, then second, each oldest first
  };
  Snapshot Look();

 private:
  // What the scheduler remembers about one address.
  struct Outcome {
    std::chrono::steady_clock::time_point at;
    bool succeeded = false;
  };

  // Moves waiting addresses into free places; the caller starts them after unlocking.
  std::vector<std::string> TakeStartable() REQUIRES(mutex_);
  void Finished(const std::string& ip, bool succeeded);
  void Remember(const std::string& ip, Outcome outcome) REQUIRES(mutex_);
  void Launch(const std::vector<std::string>& ips);

  const Start start_;
  const Options options_;
  const Clock clock_;

  base::Mutex mutex_;  // guards the members below
  base::CondVar changed_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  // Running exchanges: address -> it came from the second lane.
  std::map<std::string, bool> running_ GUARDED_BY(mutex_);
  size_t runningAfterFailure_ GUARDED_BY(mutex_) = 0;
  std::deque<std::string> fresh_ GUARDED_BY(mutex_);   // first lane
  std::deque<std::string> failed_ GUARDED_BY(mutex_);  // second lane
  std::set<std::string> waiting_ GUARDED_BY(mutex_);   // the addresses in either lane
  std::map<std::string, Outcome> outcomes_ GUARDED_BY(mutex_);
};

}  // namespace lanNet
