#include "common/snowflake.h"
#include "base/mutex.h"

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

int64_t SnowFlakeGenerator::ReadClock() {
  const int64_t now = nowMs_() - kBaseTimeMs;
  if (now > highestClock_) highestClock_ = now;
  return now;
}

int64_t SnowFlakeGenerator::StartTick(int64_t tick) {
  lastTick_ = tick;
  nextSequence_ = kMinSequence;
  return Compose(lastTick_, nextSequence_++);
}

int64_t SnowFlakeGenerator::Next() {
  base::MutexLock lock(mutex_);
  int64_t now = ReadClock();
  if (now > lastTick_) {
    driftCount_ = 0;
    return StartTick(now);
  }
  // The clock is at or behind the latest millisecond: demand ran ahead of it, or the clock
  // stepped back. Either way go on from the latest identifier.
  if (nextSequence_ <= kMaxSequence) return Compose(lastTick_, nextSequence_++);

  // The latest millisecond is used up: take the next one ahead of the clock. Only demand
  // against a clock that runs normally is limited; a step back is never waited out.
  if (ClockSteppedBack(now)) return StartTick(lastTick_ + 1);
  if (driftCount_ < kMaxDrift) {
    ++driftCount_;
    return StartTick(lastTick_ + 1);
  }
  driftCount_ = 0;
  for (;;) {
    pause_();
    now = ReadClock();
    if (now > lastTick_) return StartTick(now);
    if (ClockSteppedBack(now)) return StartTick(lastTick_ + 1);
  }
}

int64_t GetSnowFlakeId() {
  static SnowFlakeGenerator generator;
  return generator.Next();
}

}  // namespace common
