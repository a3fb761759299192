// The command line's text output and how it finds the running instance.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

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

// A download that stopped short says why in words; a stopped one needs none beyond its status,
// and a reason this build does not know is left out rather than shown raw.
TEST(CliOutput, StatusesCarryTheirReasonInWords) {
  const struct {
    int64_t status;
    const char* reason;
    const char* text;
  } cases[] = {
      {5, "hostGone", "failed (host went away or cannot be reached)"},
      {7, "fileChanged", "removed (file changed or removed on the host)"},
      {5, "diskFull", "failed (disk full)"},
      {5, "noPermission", "failed (no permission to write the file)"},
      {4, "stopped", "stopped"},
      {5, "", "failed"},
      {5, "somethingNew", "failed"},
  };
  for (const auto& [status, reason, text] : cases)
    EXPECT_EQ(cli::StatusWithReason(status, reason), text) << reason;
  EXPECT_EQ(cli::ReasonWords("stopped"), "stopped by the user");
}

TEST(CliOutput, ProgressShowsSpeedAndTimeLeft) {
  const int64_t MiB = 1 << 20;
  EXPECT_EQ(cli::ProgressText(4 * MiB, 8 * MiB, 2 * MiB, 2, true),
            "[############------------]  50%  4.0 MiB / 8.0 MiB  2.0 MiB/s  0:02 left");
  // The time left is the program's figure, not one worked out again from the speed.
  EXPECT_EQ(cli::ProgressText(4 * MiB, 8 * MiB, 2 * MiB, 75, false),
            "50% (4.0 MiB of 8.0 MiB, 2.0 MiB/s, 1:15 left)");
  EXPECT_EQ(cli::ProgressText(2 * MiB, 8 * MiB, 0, -1, false),
            "25% (2.0 MiB of 8.0 MiB, -- /s, ? left)");
  // An empty file is 0 %, never a division by zero.
  EXPECT_EQ(cli::ProgressText(0, 0, 0, -1, false), "0% (0 B of 0 B, -- /s, ? left)");
}

TEST(CliOutput, EllipsizeCutsOnCharacterAndColumnBoundaries) {
  const struct {
    std::string text;
    size_t width;
    std::string cut;
  } cases[] = {
      {"report.pdf", 10, "report.pdf"},  // fits: unchanged
      {"report.pdf", 9, "report.p…"},    // the ellipsis takes the last column
      {"大文件报告.pdf", 8, "大文件…"},  // 6 columns of CJK + the ellipsis
      {"大文件报告.pdf", 7, "大文件…"},  // 报 would straddle the limit: dropped whole
      {"café-menu.txt", 5, "café…"},     // é is one column and one character
      {"ab", 0, ""},
      {"abc", 1, "…"},
  };
  for (const auto& [text, width, cut] : cases) {
    EXPECT_EQ(cli::Ellipsize(text, width), cut) << text << " in " << width;
    EXPECT_LE(cli::DisplayWidth(cli::Ellipsize(text, width)), width) << text;
  }
}

TEST(CliOutput, OutputWidthComesFromTheTerminalOnly) {
  const struct {
    cli::WidthSources sources;
    size_t width;
  } cases[] = {
      {{false, 120, "100"}, 0},                            // a pipe or a file: never cut
      {{true, 120, "100"}, 120}, {{true, 0, "100"}, 100},  // the terminal does not tell: COLUMNS
      {{true, 0, ""}, 80},       {{true, 0, "wide"}, 80}, {{true, 0, "0"}, 80},
  };
  for (const auto& [sources, width] : cases)
    EXPECT_EQ(cli::OutputWidth(sources), width)
        << sources.terminal << " " << sources.terminalColumns << " " << sources.columnsVariable;
}

TEST(CliOutput, TablesFitTheWidthByCuttingTheWidestShrinkableColumn) {
  const std::vector<std::string> header{"ID", "TITLE", "SIZE", "PATH"};
  const std::vector<std::vector<std::string>> rows{
      {"1", "a-very-long-title-of-a-video 大文件.mkv", "1.0 GiB", "/home/ann/videos/x.mkv"},
      {"22", "short.txt", "3 B", "/tmp/short.txt"},
  };
  struct Case {
    size_t width;
    std::string expected;
  };
  const Case cases[] = {
      // No limit, or room enough: whole values.
      {0,
       "ID  TITLE                                    SIZE     PATH\n"
       "1   a-very-long-title-of-a-video 大文件.mkv  1.0 GiB  /home/ann/videos/x.mkv\n"
       "22  short.txt                                3 B      /tmp/short.txt\n"},
      // 61 columns: 15 too many, all from the title (the widest), "…" where it is cut.
      {61,
       "ID  TITLE                     SIZE     PATH\n"
       "1   a-very-long-title-of-a-…  1.0 GiB  /home/ann/videos/x.mkv\n"
       "22  short.txt                 3 B      /tmp/short.txt\n"},
      // 70 columns: the cut falls inside 文, which goes whole.
      {70,
       "ID  TITLE                              SIZE     PATH\n"
       "1   a-very-long-title-of-a-video 大…   1.0 GiB  /home/ann/videos/x.mkv\n"
       "22  short.txt                          3 B      /tmp/short.txt\n"},
      // 40 columns: once the title is as narrow as the path, both give up columns in turn.
      {40,
       "ID  TITLE         SIZE     PATH\n"
       "1   a-very-long…  1.0 GiB  /home/ann/vi…\n"
       "22  short.txt     3 B      /tmp/short.t…\n"},
  };
  for (const auto& [width, expected] : cases) {
    const std::string table = cli::RenderTable(header, rows, {width, {1, 3}});
    EXPECT_EQ(table, expected) << width;
    if (width == 0) continue;
    size_t start = 0;
    for (size_t end = table.find('\n'); end != std::string::npos; end = table.find('\n', start)) {
      EXPECT_LE(cli::DisplayWidth(table.substr(start, end - start)), width);
      start = end + 1;
    }
  }
  // Columns not named as shrinkable are never cut, even when the table cannot fit.
  EXPECT_EQ(cli::RenderTable({"ID", "TITLE"}, {{"123456789", "x"}}, {4, {}}),
            "ID         TITLE\n"
            "123456789  x\n");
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
