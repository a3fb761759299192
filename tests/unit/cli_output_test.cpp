// The command line's text output and how it finds the running instance.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "cli/bridge_client.h"
#include "cli/output.h"
#include "test_support.h"

namespace {

TEST(CliOutput, WideCharactersTakeTwoColumns) {
  const struct {
    std::string text;
    size_t width;
  } cases[] = {
      {"", 0}, {"report.pdf", 10}, {"报告.pdf", 8}, {"ｆｕｌｌ", 8}, {"café", 4}, {"한국", 4},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(cli::DisplayWidth(text), width) << text;
}

TEST(CliOutput, TableColumnsLineUpWithWideTitles) {
  const std::string table =
      cli::RenderTable({"ID", "TITLE", "SIZE"}, {{"1", "报告.pdf", "3 B"}, {"22", "a", "1.0 KiB"}});
  EXPECT_EQ(table,
            "ID  TITLE     SIZE\n"
            "1   报告.pdf  3 B\n"
            "22  a         1.0 KiB\n");
}

TEST(CliOutput, SizesStatusesAndClocks) {
  const struct {
    int64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 B"},        {1023, "1023 B"},     {1024, "1.0 KiB"},
               {1536, "1.5 KiB"}, {8 << 20, "8.0 MiB"}, {int64_t{3} << 30, "3.00 GiB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(cli::HumanSize(bytes), text) << bytes;
  EXPECT_EQ(cli::StatusWord(2), "complete");
  EXPECT_EQ(cli::StatusWord(4), "stopped");
  EXPECT_EQ(cli::StatusWord(99), "unknown");
  EXPECT_EQ(cli::ClockText(7), "0:07");
  EXPECT_EQ(cli::ClockText(754), "12:34");
  EXPECT_EQ(cli::ClockText(3723), "1:02:03");
  EXPECT_EQ(cli::ClockText(-1), "?");
}

TEST(CliOutput, ProgressShowsSpeedAndTimeLeft) {
  const int64_t MiB = 1 << 20;
  EXPECT_EQ(cli::ProgressText(4 * MiB, 8 * MiB, 2.0 * MiB, true),
            "[############------------]  50%  4.0 MiB / 8.0 MiB  2.0 MiB/s  0:02 left");
  EXPECT_EQ(cli::ProgressText(2 * MiB, 8 * MiB, 0, false),
            "25% (2.0 MiB of 8.0 MiB, -- /s, ? left)");
  // An empty file is 0 %, never a division by zero.
  EXPECT_EQ(cli::ProgressText(0, 0, 0, false), "0% (0 B of 0 B, -- /s, ? left)");
}

TEST(CliOutput, SpeedComesFromTheRecentSamplesOnly) {
  using namespace std::chrono_literals;
  cli::SpeedMeter meter(2000ms);
  const auto start = cli::SpeedMeter::Clock::time_point{};
  meter.Add(start, 0);
  EXPECT_EQ(meter.BytesPerSecond(), 0);
  meter.Add(start + 100ms, 1000);
  EXPECT_EQ(meter.BytesPerSecond(), 0) << "too short a span to tell";
  meter.Add(start + 1000ms, 10'000);
  EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 10'000);
  // A stall then a burst: the early samples fall out of the window.
  meter.Add(start + 5000ms, 10'000);
  meter.Add(start + 6000ms, 40'000);
  EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 30'000);
}

TEST(CliBridge, FindsTheInstanceThroughUiUrl) {
  velmo_test::TempDir dir;
  auto missing = cli::ReadBridgeAddress(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("not running"), std::string::npos);

  const std::string token(32, 'a');
  const struct {
    std::string line;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:40123/?token=" + token + "\n", true},
      {"http://10.0.0.1:40123/?token=" + token, false},  // never anything but loopback
      {"http://127.0.0.1:40123/?token=short", false},
      {"garbage", false},
      {"", false},
  };
  for (const auto& [line, ok] : cases) {
    std::ofstream(dir.path() + "/ui.url") << line;
    auto address = cli::ReadBridgeAddress(dir.path());
    ASSERT_EQ(address.ok(), ok) << line;
    if (!ok) continue;
    EXPECT_EQ(address.value().base, "http://127.0.0.1:40123");
    EXPECT_EQ(address.value().token, token);
  }
}

TEST(CliBridge, NothingListeningIsReportedAsNotRunning) {
  cli::BridgeClient client({"http://127.0.0.1:9", std::string(32, '0')});
  const base::Result<cli::Json> reply = client.Call("GetHostList", cli::Json::array({""}));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), base::ErrorKind::kUnavailable);
  EXPECT_NE(reply.error().text().find("not running"), std::string::npos);
  EXPECT_FALSE(cli::EventStream::Open(client.address(), std::chrono::seconds(2)).ok());
}

// A file name in another encoding than UTF-8 cannot travel as JSON text: an error for the
// user, where the JSON library's exception used to end the program.
TEST(CliBridge, ArgumentsThatAreNotUtf8AreRefusedBeforeSending) {
  cli::BridgeClient client({"http://127.0.0.1:9", std::string(32, '0')});
  const base::Result<cli::Json> reply =
      client.Call("AddSharePaths", cli::Json::array({cli::Json::array({"/srv/caf\xe9.txt"})}));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), base::ErrorKind::kInvalid);
  EXPECT_NE(reply.error().text().find("cannot send the arguments"), std::string::npos)
      << reply.error().text();
}

}  // namespace
