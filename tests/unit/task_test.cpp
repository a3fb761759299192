// The payload of "DownLoadTaskEvent" as the pages and the command line read it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lanHttp/download/task.h"

namespace {

using lanHttp::download::TaskProgress;

TEST(TaskProgressJson, KeysKeepTheirOrderAndTheRateFollowsThem) {
  TaskProgress progress;
  progress.DownLoadHistory.Share.ShareId = 7;
  progress.DownLoadHistory.Size = 5000;
  progress.DownLoadHistory.Finish = 1000;
  progress.DownLoadHistory.Status = common::kStatusDownloading;
  progress.Err = base::Error("读取超时");
  progress.Signal = 1;
  progress.Speed = 2'500'000'000;  // beyond 32 bits: sent whole
  progress.SecondsLeft = 3;
  progress.DownLoadHistory.Reason = common::kReasonHostGone;
  const nlohmann::ordered_json j = progress;
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"downLoadHistory", "err", "signal", "speed",
                                            "secondsLeft", "reason"}));
  EXPECT_EQ(j["downLoadHistory"]["finish"], 1000);
  EXPECT_EQ(j["err"], "读取超时");
  EXPECT_EQ(j["signal"], 1);
  EXPECT_EQ(j["speed"], 2'500'000'000);
  EXPECT_EQ(j["secondsLeft"], 3);
  EXPECT_EQ(j["reason"], "hostGone");

  // A fresh state: no error, no stop asked, no rate known.
  const nlohmann::ordered_json idle = TaskProgress{};
  EXPECT_TRUE(idle["err"].is_null());
  EXPECT_EQ(idle["signal"], 0);
  EXPECT_EQ(idle["speed"], 0);
  EXPECT_EQ(idle["secondsLeft"], -1);
  EXPECT_EQ(idle["reason"], "");
}

}  // namespace
