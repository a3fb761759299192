// The download rate: readings at given times, the figure the watcher sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lanHttp/download/transfer_rate.h"

namespace {

using lanHttp::download::TransferRate;
using namespace std::chrono_literals;

TransferRate::Clock::time_point At(std::chrono::milliseconds since) {
  return TransferRate::Clock::time_point{} + since;
}

// Readings twice a second from `from` to `to` (inclusive) while `bytesPerSecond` arrive.
std::vector<std::pair<std::chrono::milliseconds, int64_t>> Steady(std::chrono::milliseconds from,
                                                                  std::chrono::milliseconds to,
                                                                  int64_t startBytes,
                                                                  int64_t bytesPerSecond) {
  std::vector<std::pair<std::chrono::milliseconds, int64_t>> out;
  for (auto t = from; t <= to; t += 500ms)
    out.emplace_back(t, startBytes + bytesPerSecond * (t - from).count() / 1000);
  return out;
}

template <typename... Parts>
std::vector<std::pair<std::chrono::milliseconds, int64_t>> Joined(Parts... parts) {
  std::vector<std::pair<std::chrono::milliseconds, int64_t>> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

TEST(TransferRate, FigureFollowsTheLastFiveSeconds) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::chrono::milliseconds, int64_t>> readings;
    int64_t bytesPerSecond;
  };
  const std::vector<Case> cases = {
      {"no reading yet", {}, 0},
      {"first reading", {{0ms, 4096}}, 0},
      {"two readings at one moment", {{700ms, 0}, {700ms, 5000}}, 0},
      {"steady 2 MB/s", Steady(0ms, 12s, 0, 2'000'000), 2'000'000},
      {"an earlier slower stretch drops out of the window",
       Joined(Steady(0ms, 4s, 0, 100), Steady(4500ms, 10s, 1000, 10'000)), 10'000},
      // 3000 bytes in the first 3 s, then nothing: 3000 bytes over the 5 s window.
      {"stall within the window lowers the figure",
       Joined(Steady(0ms, 3s, 0, 1000), Steady(3500ms, 5s, 3000, 0)), 600},
      {"stall longer than the window is 0",
       Joined(Steady(0ms, 3s, 0, 1000), Steady(3500ms, 8500ms, 3000, 0)), 0},
      {"one late reading after a long silence is 0", {{0ms, 0}, {1s, 1000}, {9s, 1000}}, 0},
      {"a count that goes back never reads negative", {{0ms, 5000}, {1s, 1000}}, 0},
  };
  for (const auto& [name, readings, bytesPerSecond] : cases) {
    SCOPED_TRACE(name);
    TransferRate rate;
    for (const auto& [at, bytes] : readings) rate.Add(At(at), bytes);
    EXPECT_EQ(rate.BytesPerSecond(), bytesPerSecond);
  }
}

TEST(TransferRate, TimeLeftRoundsUpAndIsUnknownWithoutARate) {
  TransferRate rate;
  EXPECT_EQ(rate.SecondsFor(1000), -1);  // first reading still to come
  rate.Add(At(0ms), 0);
  EXPECT_EQ(rate.SecondsFor(1000), -1);
  rate.Add(At(2s), 2000);  // 1000 B/s
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 0}, {1, 1}, {1000, 1}, {1001, 2}, {3'600'000, 3600}};
  for (const auto& [remaining, seconds] : cases)
    EXPECT_EQ(rate.SecondsFor(remaining), seconds) << remaining;
  rate.Add(At(8s), 2000);  // stalled for the whole window
  EXPECT_EQ(rate.SecondsFor(1000), -1);
}

TEST(TransferRate, AResumedRunStartsFresh) {
  TransferRate rate;
  for (const auto& [at, bytes] : Steady(0ms, 6s, 0, 1'000'000)) rate.Add(At(at), bytes);
  ASSERT_EQ(rate.BytesPerSecond(), 1'000'000);
  // Stopped and continued: the new run counts from 0 again, at a tenth of the speed.
  rate.Reset();
  rate.Add(At(20s), 0);
  EXPECT_EQ(rate.BytesPerSecond(), 0);  // the earlier run does not carry over
  rate.Add(At(21s), 100'000);
  EXPECT_EQ(rate.BytesPerSecond(), 100'000);
}

}  // namespace
