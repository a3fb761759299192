// How fast one download is going: bytes per second over the last few seconds, from readings
// of its byte count taken by the progress watcher. The time of each reading is given by the
// caller, so the figure depends on nothing but its readings.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace lanHttp::download {

class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;
  // Readings older than this (before the newest) no longer count: a stall shows as 0 once it
  // has lasted this long, and a burst long past does not lift the figure.
  static constexpr std::chrono::seconds kWindow{5};

  // Notes that `bytes` had been received by `at`. Readings come in time order; `bytes` counts
  // the bytes of this run only, so it never goes back.
  void Add(Clock::time_point at, int64_t bytes);

  // Bytes per second between the oldest reading within the window and the newest; 0 until two
  // readings lie apart in time.
  int64_t BytesPerSecond() const;

  // Whole seconds `remaining` bytes take at the current rate, rounded up; -1 when the rate is
  // 0 (unknown or stalled).
  int64_t SecondsFor(int64_t remaining) const;

  // Forgets every reading: the next one starts afresh.
  void Reset() { readings_.clear(); }

 private:
  struct Reading {
    Clock::time_point at;
    int64_t bytes = 0;
  };
  std::deque<Reading> readings_;
};

}  // namespace lanHttp::download
