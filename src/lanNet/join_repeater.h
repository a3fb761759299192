// Sends the join message again a few times after start-up, so that a join datagram lost on the
// way (a busy switch, Wi-Fi, a full neighbour table) is recovered without the user pressing
// refresh: every peer that hears a repeat exchanges records with this host once more.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace lanNet {

// The default delays after Init at which the join is sent again.
inline const std::vector<std::chrono::milliseconds> kJoinRepeatDelays = {
    std::chrono::seconds(3), std::chrono::seconds(10), std::chrono::seconds(30)};

class JoinRepeater {
 public:
  // `send` runs on the repeater's own thread, once per delay; it must stay valid until Stop.
  JoinRepeater(std::function<void()> send, std::vector<std::chrono::milliseconds> delays);
  ~JoinRepeater();  // Stop()
  JoinRepeater(const JoinRepeater&) = delete;
  JoinRepeater& operator=(const JoinRepeater&) = delete;

  // Plans one send at each delay from now, replacing whatever was still planned.
  void Start();
  // Drops what is still planned; a later Start plans again.
  void Cancel();
  // Drops what is planned and ends the thread; later calls do nothing. Waits for a send that
  // is running.
  void Stop();

 private:
  void Run();

  const std::function<void()> send_;
  const std::vector<std::chrono::milliseconds> delays_;
  base::Mutex mutex_;
  base::CondVar wake_;
  std::vector<std::chrono::steady_clock::time_point> due_ GUARDED_BY(mutex_);  // ascending
  bool stopping_ GUARDED_BY(mutex_) = false;
  // thread_ has work; it returns once nothing is planned.
  bool running_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace lanNet
