// Like over a large share list: 100,000 titles, mostly ASCII, some Chinese, with extensions.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "common/matching.h"

namespace {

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
  static const std::vector<common::Share> shares = MakeShares(100'000);
  return shares;
}

void BM_Like(benchmark::State& state, const char* search) {
  const auto& shares = Shares();
  size_t kept = 0;
  for (auto _ : state) {
    auto found = common::Like(shares, search);
    kept = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["titles/s"] = benchmark::Counter(static_cast<double>(shares.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(BM_Like, report, "report")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Like, upper_img, "IMG_2024")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Like, chinese, "年度报告")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Like, long_text, "holiday photo backup")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Like, one_letter, "x")->Unit(benchmark::kMillisecond);

}  // namespace
