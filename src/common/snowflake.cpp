#include "common/snowflake.h"

#include <chrono>
#include <thread>
#include <utility>

namespace common {

SnowFlakeGenerator::SnowFlakeGenerator(std::function<int64_t()> nowMs, std::function<void()> pause)
    : nowMs_(std::move(nowMs)), pause_(std::move(pause)) {}

SnowFlakeGenerator::SnowFlakeGenerator()
    : SnowFlakeGenerator(
          [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          },
          [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }) {}

int64_t SnowFlakeGenerator::Next() {
  // Waiting for the clock happens under the lock on purpose: every other caller would have
  // to wait for the same millisecond anyway.
  std::lock_guard<std::mutex> lock(mutex_);
  for (;;) {
    const int64_t now = CurrentTick();
    if (drifting_) return NextDrifting(now);

    if (now < lastTick_) {
      // The clock went backwards. Sequences 1..4 of the latest millisecond were never handed
      // out, so they give unique identifiers; once they are used, wait for the clock to come
      // back to where it was.
      if (turnBackTick_ != lastTick_) {
        turnBackTick_ = lastTick_;
        nextTurnBack_ = 1;
      }
      if (nextTurnBack_ <= kMaxTurnBackSequence) return Issue(nextTurnBack_++);
      while (CurrentTick() < lastTick_) pause_();
      continue;
    }
    if (now > lastTick_) {
      lastTick_ = now;
      nextSequence_ = kMinSequence;
      return Issue(nextSequence_++);
    }
    if (nextSequence_ <= kMaxSequence) return Issue(nextSequence_++);

    // This millisecond is used up: go on with the next one ahead of the clock.
    drifting_ = true;
    driftCount_ = 1;
    ++lastTick_;
    nextSequence_ = kMinSequence;
    return Issue(nextSequence_++);
  }
}

int64_t SnowFlakeGenerator::NextDrifting(int64_t now) {
  if (now > lastTick_) {  // the clock caught up
    drifting_ = false;
    driftCount_ = 0;
    lastTick_ = now;
    nextSequence_ = kMinSequence;
    return Issue(nextSequence_++);
  }
  if (nextSequence_ <= kMaxSequence) return Issue(nextSequence_++);
  drifting_ = false;
  if (driftCount_ >= kMaxDrift) {
    driftCount_ = 0;
    lastTick_ = WaitPastLastTick();
  } else {
    drifting_ = true;
    ++driftCount_;
    ++lastTick_;
  }
  nextSequence_ = kMinSequence;
  return Issue(nextSequence_++);
}

int64_t SnowFlakeGenerator::WaitPastLastTick() {
  int64_t now = CurrentTick();
  while (now <= lastTick_) {
    pause_();
    now = CurrentTick();
  }
  return now;
}

int64_t GetSnowFlakeId() {
  static SnowFlakeGenerator generator;
  return generator.Next();
}

}  // namespace common
