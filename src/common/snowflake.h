// Time-based 64-bit record identifiers (ShareId, HistoryId).
//
// Layout, from the most significant end: milliseconds since kBaseTimeMs, the worker number
// (6 bits, always 1) and a sequence (6 bits). Within one millisecond the sequence runs from 5
// to 63. Sequences 1 to 4 are kept for the time after the system clock has gone backwards; 0
// is never used. So id = time * 4096 + 1 * 64 + sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace common {

class SnowFlakeGenerator {
 public:
  static constexpr int64_t kBaseTimeMs = 1582136402000;  // 2020-02-19 18:20:02 UTC
  static constexpr int64_t kWorkerId = 1;
  static constexpr int kWorkerBits = 6;
  static constexpr int kSequenceBits = 6;
  static constexpr int64_t kMinSequence = 5;
  static constexpr int64_t kMaxSequence = 63;
  static constexpr int64_t kMaxTurnBackSequence = 4;  // 1..4 while the clock is behind
  // How many milliseconds in a row may be taken ahead of the clock when one millisecond's
  // sequence is used up, before the generator waits for the clock.
  static constexpr int kMaxDrift = 2000;

  // nowMs: Unix time in milliseconds. pause: called while waiting for the clock to move on
  // (sleeps about a millisecond by default). Both run with the generator's lock held.
  SnowFlakeGenerator(std::function<int64_t()> nowMs, std::function<void()> pause);
  SnowFlakeGenerator();  // the system clock

  // The next identifier; any thread may call it.
  int64_t Next();

  static int64_t Compose(int64_t timeTick, int64_t sequence) {
    return (timeTick << (kWorkerBits + kSequenceBits)) + (kWorkerId << kSequenceBits) + sequence;
  }

 private:
  int64_t CurrentTick() const { return nowMs_() - kBaseTimeMs; }
  int64_t Issue(int64_t sequence) { return Compose(lastTick_, sequence); }
  int64_t NextDrifting(int64_t now);
  int64_t WaitPastLastTick();

  // Constant after construction.
  const std::function<int64_t()> nowMs_;
  const std::function<void()> pause_;

  // Serialises Next(); guards every member below.
  std::mutex mutex_;
  int64_t lastTick_ = 0;                 // time part of the latest identifier handed out
  int64_t nextSequence_ = kMinSequence;  // next sequence within lastTick_
  bool drifting_ = false;                // lastTick_ runs ahead of the clock
  int driftCount_ = 0;                   // milliseconds taken ahead in the current run
  int64_t turnBackTick_ = -1;            // the millisecond whose sequences 1..4 are being used
  int64_t nextTurnBack_ = 1;             // next of those
};

// The next identifier of the one process-wide generator (system clock).
int64_t GetSnowFlakeId();

}  // namespace common
