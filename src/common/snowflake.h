// Time-based 64-bit record identifiers (ShareId, HistoryId).
//
// Layout, from the most significant end: milliseconds since kBaseTimeMs, the worker number
// (6 bits, always 1) and a sequence (6 bits, 5 to 63). So id = time * 4096 + 1 * 64 + sequence.
//
// Identifiers only ever grow. When one millisecond's sequences are used up, the generator goes
// on with the following milliseconds ahead of the clock. When the system clock steps backwards,
// it never waits for the clock to come back: it goes on from the latest identifier as if the
// clock stood still there. The sequences 1 to 4 are never handed out (they would be smaller
// than identifiers already given for the same millisecond).
#pragma once

#include <cstdint>
#include <functional>

#include "base/mutex.h"

namespace common {

class SnowFlakeGenerator {
 public:
  static constexpr int64_t kBaseTimeMs = 1582136402000;  // 2020-02-19 18:20:02 UTC
  static constexpr int64_t kWorkerId = 1;
  static constexpr int kWorkerBits = 6;
  static constexpr int kSequenceBits = 6;
  static constexpr int64_t kMinSequence = 5;
  static constexpr int64_t kMaxSequence = 63;
  // How many milliseconds in a row demand alone may take ahead of a clock that runs normally,
  // before the generator waits for the clock (about kMaxDrift ms at worst). A clock that has
  // stepped back is never waited for.
  static constexpr int kMaxDrift = 2000;

  // nowMs: Unix time in milliseconds. pause: called while waiting for the clock to move on
  // (sleeps about a millisecond by default). Both run with the generator's lock held, so a
  // caller must hold no lock of its own that a wait of up to ~kMaxDrift ms would stall.
  SnowFlakeGenerator(std::function<int64_t()> nowMs, std::function<void()> pause);
  SnowFlakeGenerator();  // the system clock

  // The next identifier; any thread may call it.
  int64_t Next();

  static int64_t Compose(int64_t timeTick, int64_t sequence) {
    return (timeTick << (kWorkerBits + kSequenceBits)) + (kWorkerId << kSequenceBits) + sequence;
  }

 private:
  // The clock's millisecond since kBaseTimeMs; remembers the highest reading.
  int64_t ReadClock() REQUIRES(mutex_);
  bool ClockSteppedBack(int64_t now) const REQUIRES(mutex_) { return now < highestClock_; }
  // The first identifier of millisecond `tick`.
  int64_t StartTick(int64_t tick) REQUIRES(mutex_);

  // Constant after construction.
  const std::function<int64_t()> nowMs_;
  const std::function<void()> pause_;

  // Serialises Next(); guards every member below.
  base::Mutex mutex_;
  // Time part of the latest identifier handed out.
  int64_t lastTick_ GUARDED_BY(mutex_) = 0;
  int64_t nextSequence_ GUARDED_BY(mutex_) = kMinSequence;  // next sequence within lastTick_
  int64_t highestClock_ GUARDED_BY(mutex_) = 0;             // highest clock reading seen
  // Milliseconds demand took ahead of a normally running clock, in a row.
  int driftCount_ GUARDED_BY(mutex_) = 0;
};

// The next identifier of the one process-wide generator (system clock).
int64_t GetSnowFlakeId();

}  // namespace common
