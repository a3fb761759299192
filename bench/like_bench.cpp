// Like over a large share list: 1,000,000 titles, mostly ASCII, some Chinese, with extensions.
// Every query runs both passes: word search and the fuzzy measure.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "common/matching.h"

namespace {

// About two titles in ten are one or two Chinese words plus "_" and a year from 2015 to 2024. The
// rest are one to three English words joined by "_" or " ", and half of those get "_" and a number
// below 10000. Every title then ends in one of the twelve extensions.
std::vector<common::Share> MakeShares(size_t count) {
  static constexpr std::array<const char*, 24> kWords{
      "report", "holiday", "IMG",      "final",   "draft",  "Budget", "meeting", "notes",
      "scan",   "Invoice", "photo",    "video",   "backup", "setup",  "music",   "Project",
      "slides", "DSC",     "contract", "summary", "export", "data",   "thesis",  "archive"};
  static constexpr std::array<const char*, 12> kChinese{
      "年度报告", "会议记录", "合同",     "照片",   "项目计划", "财务报表",
      "员工名单", "产品介绍", "培训资料", "设计稿", "发票",     "视频"};
  static constexpr std::array<const char*, 12> kExtensions{".docx", ".pdf", ".jpg",  ".png",
                                                           ".mp4",  ".zip", ".xlsx", ".txt",
                                                           ".pptx", ".mp3", ".exe",  ".7z"};
  std::mt19937 random(20240219);  // fixed seed: the same titles on every run
  std::vector<common::Share> shares(count);
  for (size_t i = 0; i < count; ++i) {
    std::string title;
    if (random() % 10 < 2) {
      title = kChinese[random() % kChinese.size()];
      if (random() % 2 == 0) title += kChinese[random() % kChinese.size()];
      title += "_" + std::to_string(2015 + random() % 10);
    } else {
      const int words = 1 + static_cast<int>(random() % 3);
      for (int w = 0; w < words; ++w) {
        if (w > 0) title += (random() % 2 == 0) ? "_" : " ";
        title += kWords[random() % kWords.size()];
      }
      if (random() % 2 == 0) title += "_" + std::to_string(random() % 10000);
    }
    title += kExtensions[random() % kExtensions.size()];
    shares[i].ShareId = static_cast<int64_t>(i + 1);
    shares[i].Title = std::move(title);
    shares[i].Ip = "192.168.1." + std::to_string(1 + i % 200);
  }
  return shares;
}

const std::vector<common::Share>& Shares() {
  // Built on the first call, outside any timed loop, and shared by every benchmark.
  static const std::vector<common::Share> shares = MakeShares(1'000'000);
  return shares;
}

// The matching itself: both passes over every title and the ordering, no share copied.
void BM_LikeOrder(benchmark::State& state, const char* search) {
  const auto& shares = Shares();
  size_t kept = 0;
  for (auto _ : state) {
    auto found = common::LikeOrder(shares, search);
    // Every iteration sees the same input, so the last count is the one reported.
    kept = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["kept"] = static_cast<double>(kept);
  // The title count is multiplied by the iterations and divided by the elapsed time, which gives
  // titles scanned per second.
  state.counters["titles/s"] = benchmark::Counter(static_cast<double>(shares.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// The same plus a copy of every share found, as Like returns them.
void BM_Like(benchmark::State& state, const char* search) {
  const auto& shares = Shares();
  size_t kept = 0;
  for (auto _ : state) {
    // Timed against BM_LikeOrder with the same search, the difference is the cost of copying the
    // found shares.
    auto found = common::Like(shares, search);
    kept = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["kept"] = static_cast<double>(kept);
}

// Both benchmarks run under the same name and search, in milliseconds, so each query's two results
// can be compared.
#define VELMO_LIKE_BENCH(name, search)                                          \
  BENCHMARK_CAPTURE(BM_LikeOrder, name, search)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_Like, name, search)->Unit(benchmark::kMillisecond)

VELMO_LIKE_BENCH(report, "report");
// "IMG" is one of the words, and "2024" can appear only in a number suffix.
VELMO_LIKE_BENCH(upper_img, "IMG_2024");
VELMO_LIKE_BENCH(chinese, "年度报告");
VELMO_LIKE_BENCH(long_text, "holiday photo backup");
// A single letter, which appears inside many words of the list.
VELMO_LIKE_BENCH(one_letter, "x");
VELMO_LIKE_BENCH(two_words, "video 2019");
// Part of the title word "年度报告", not a whole title word.
VELMO_LIKE_BENCH(word_chinese, "报告");
// A misspelling of "video", which leaves the fuzzy pass to find those titles.
VELMO_LIKE_BENCH(typo, "vdeo");

}  // namespace
