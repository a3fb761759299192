#include "common/snowflake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using common::SnowFlakeGenerator;

constexpr int64_t kStartTick = 1'000'000;  // milliseconds after the base time

// A clock the test moves by hand; every pause (a wait for the clock) moves it 1 ms on.
class FakeClockGenerator : public ::testing::Test {
 protected:
  int64_t tick = kStartTick;
  int pauses = 0;
  SnowFlakeGenerator generator{[this] { return SnowFlakeGenerator::kBaseTimeMs + tick; },
                               [this] {
                                 ++pauses;
                                 ++tick;
                               }};
};

int64_t TimePart(int64_t id) {
  return id >> 12;
}
int64_t WorkerPart(int64_t id) {
  return (id >> 6) & 0x3F;
}
int64_t SequencePart(int64_t id) {
  return id & 0x3F;
}

TEST_F(FakeClockGenerator, LayoutAndSequenceWithinOneMillisecond) {
  const std::array<int64_t, 4> expectedSequences{5, 6, 7, 8};
  for (int64_t sequence : expectedSequences) {
    const int64_t id = generator.Next();
    EXPECT_EQ(id, kStartTick * 4096 + 64 + sequence);
    EXPECT_EQ(TimePart(id), kStartTick);
    EXPECT_EQ(WorkerPart(id), 1);
    EXPECT_EQ(SequencePart(id), sequence);
  }
  tick += 3;  // a later millisecond starts again at 5
  EXPECT_EQ(generator.Next(), SnowFlakeGenerator::Compose(kStartTick + 3, 5));
  EXPECT_EQ(pauses, 0);
}

TEST_F(FakeClockGenerator, UsedUpMillisecondsDriftAheadThenWaitForTheClock) {
  // The clock stands still: 59 identifiers per millisecond, for the current millisecond and
  // 2000 more taken in advance.
  int64_t previous = 0;
  for (int64_t ms = 0; ms <= SnowFlakeGenerator::kMaxDrift; ++ms) {
    for (int64_t sequence = 5; sequence <= 63; ++sequence) {
      const int64_t id = generator.Next();
      ASSERT_EQ(id, SnowFlakeGenerator::Compose(kStartTick + ms, sequence));
      ASSERT_GT(id, previous);
      previous = id;
    }
  }
  EXPECT_EQ(pauses, 0);
  // Nothing left in advance: the generator waits until the clock passes the last millisecond.
  EXPECT_EQ(generator.Next(),
            SnowFlakeGenerator::Compose(kStartTick + SnowFlakeGenerator::kMaxDrift + 1, 5));
  EXPECT_EQ(pauses, SnowFlakeGenerator::kMaxDrift + 1);
  EXPECT_EQ(generator.Next(),
            SnowFlakeGenerator::Compose(kStartTick + SnowFlakeGenerator::kMaxDrift + 1, 6));
}

TEST_F(FakeClockGenerator, DriftEndsWhenTheClockCatchesUp) {
  for (int i = 0; i < 59 * 3; ++i) generator.Next();  // now three milliseconds ahead
  EXPECT_EQ(generator.Next(), SnowFlakeGenerator::Compose(kStartTick + 3, 5));
  tick += 2;  // still behind the drifted millisecond
  EXPECT_EQ(generator.Next(), SnowFlakeGenerator::Compose(kStartTick + 3, 6));
  tick += 2;  // past it
  EXPECT_EQ(generator.Next(), SnowFlakeGenerator::Compose(kStartTick + 4, 5));
  EXPECT_EQ(pauses, 0);
}

// A clock stepped backwards (by a millisecond or by an hour) is never waited for: identifiers
// go on from the latest one, one millisecond after another, unique and rising, and the time
// part follows the clock again once it has passed them.
TEST(SnowFlake, ClockSteppedBackIsNeverWaitedFor) {
  constexpr std::array<int64_t, 4> kSteps{1, 3, 2500, 3'600'000};
  for (int64_t step : kSteps) {
    int64_t tick = kStartTick;
    int pauses = 0;
    SnowFlakeGenerator generator{[&] { return SnowFlakeGenerator::kBaseTimeMs + tick; },
                                 [&] {
                                   ++pauses;
                                   ++tick;
                                 }};
    int64_t previous = generator.Next();
    ASSERT_EQ(previous, SnowFlakeGenerator::Compose(kStartTick, 5));
    tick = kStartTick - step;
    // Far more than the drift allowance: 59 identifiers per millisecond for 3000 ms.
    for (int i = 0; i < 59 * 3000; ++i) {
      const int64_t id = generator.Next();
      ASSERT_GT(id, previous) << "step " << step << ", call " << i;
      ASSERT_GE(SequencePart(id), 5) << "step " << step;
      ASSERT_EQ(WorkerPart(id), 1);
      previous = id;
      if (i % 30 == 0) ++tick;  // the clock runs on meanwhile, 1 ms per 30 identifiers
    }
    EXPECT_EQ(pauses, 0) << "step " << step;
    // Once the clock is past the latest identifier, its millisecond is the time part again.
    tick = TimePart(previous) + 5;
    EXPECT_EQ(generator.Next(), SnowFlakeGenerator::Compose(tick, 5)) << "step " << step;
  }
}

TEST(SnowFlake, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 6000;
  SnowFlakeGenerator generator;  // the system clock
  std::vector<std::vector<int64_t>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (auto& ids : made) {
      threads.emplace_back([&generator, &ids] {
        ids.reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) ids.push_back(generator.Next());
      });
    }
  }
  std::vector<int64_t> all;
  for (const auto& ids : made) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));  // each caller sees rising ids
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (int64_t id : all) {
    ASSERT_EQ(WorkerPart(id), 1);
    ASSERT_GE(SequencePart(id), 5);
  }
}

TEST(SnowFlake, ProcessGeneratorFollowsTheClock) {
  const auto nowTick = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() -
           SnowFlakeGenerator::kBaseTimeMs;
  };
  const int64_t before = nowTick();
  const int64_t first = common::GetSnowFlakeId();
  const int64_t second = common::GetSnowFlakeId();
  EXPECT_GT(second, first);
  EXPECT_EQ(WorkerPart(first), 1);
  EXPECT_GE(SequencePart(first), 5);
  // The time part is this clock's millisecond (or at most the drift allowance ahead).
  EXPECT_GE(TimePart(first), before);
  EXPECT_LE(TimePart(second), nowTick() + SnowFlakeGenerator::kMaxDrift);
}

}  // namespace
