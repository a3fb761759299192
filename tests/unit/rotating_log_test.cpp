/*
 * Tests the rotating log, first through its pure helpers for values, lines and rotated file names,
 * then through a RotatingLog opened in a temporary folder. The fixture passes a clock through
 * Options::now that stays at one instant until a test moves it, so rotated names are predictable.
 * Each test writes lines and then waits with WaitIdle or Close before listing the folder, because
 * compression can still be running. It then reads plain and gzip files back to check their
 * content, order and retention, and that concurrent writers neither lose nor tear lines.
 */
#include "platform/rotating_log.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/datetime.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;

// A fixed calendar day that every frozen time in this file is built from.
constexpr auto kDay = std::chrono::year{2026} / 12 / 15;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns a marker text instead of failing, so a missing archive shows up in the mismatch message.
// gzread returns 0 at end of file and a negative count on error, and either one ends the loop.
std::string ReadGzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "<cannot open " + path + ">";
  std::string text;
  char buffer[4096];
  int n;
  while ((n = gzread(gz, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  gzclose(gz);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline yields no empty piece after a final newline, so a trailing newline adds no line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits `time="<time>" level=error msg=<message>`; false for any other shape.
bool SplitLine(const std::string& line, std::string& time, std::string& message) {
  constexpr std::string_view kHead = "time=\"", kMiddle = "\" level=error msg=";
  const size_t middle = line.find(kMiddle);
  // The middle marker may sit anywhere, so the head check is what ties the time field to the start
  // of the line.
  if (!line.starts_with(kHead) || middle == std::string::npos) return false;
  time = line.substr(kHead.size(), middle - kHead.size());
  message = line.substr(middle + kMiddle.size());
  return true;
}

// A value stays bare only when every byte is in the allowed set; anything else is quoted and
// escaped, and bytes that are not valid UTF-8 are escaped one by one as \xNN.
TEST(LogFormat, ValuesAreBareOnlyWhenSafe) {
  const std::array<std::pair<std::string_view, std::string_view>, 14> cases = {{
      {"azAZ09-._/@^+", "azAZ09-._/@^+"},
      {"error", "error"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"key=value", R"("key=value")"},
      {"192.168.1.5:35286", R"("192.168.1.5:35286")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\share)", R"("C:\\share")"},
      {"line\nnext\ttab\rret", R"("line\nnext\ttab\rret")"},
      {std::string_view("nul\0bell\a\x7f", 10), R"("nul\x00bell\x07\x7f")"},
      {"未获取到本机IP地址:", R"("未获取到本机IP地址:")"},
      {"\xff\xc0\xaf", R"("\xff\xc0\xaf")"},  // invalid and overlong UTF-8
      {"cut \xe6\x9c", R"("cut \xe6\x9c")"},  // truncated sequence
      {"\xc2\x85", R"("\u0085")"},            // C1 control character
  }};
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(platform::FormatLogValue(value), expected) << value;
}

TEST(LogFormat, LinesCarryLocalTimeWithItsOffset) {
  const auto at = sys_days{kDay} + 9h + 48min + 40s;
  const auto newYear = sys_days{std::chrono::year{2026} / 1 / 1} + 2h;
  struct Case {
    std::chrono::sys_seconds time;
    int offset;
    std::string_view message;
    std::string_view expected;
  };
  // The offset is in seconds east of UTC. For example, -16200 is -4:30, which moves 02:00 on the
  // first of the year back to 21:30 on the previous day, so the date rolls as well. 20700 is +5:45
  // and turns 09:48:40 into 15:33:40.
  const std::array<Case, 5> cases = {{
      {at, 3600, "未获取到本机IP地址:dial udp",
       R"(time="2026-12-15T10:48:40+01:00" level=error msg="未获取到本机IP地址:dial udp")"},
      {at, 0, "ok", R"(time="2026-12-15T09:48:40+00:00" level=error msg=ok)"},
      {newYear, -16200, "", R"(time="2025-12-31T21:30:00-04:30" level=error msg="")"},
      {at, 20700, "a\nb", R"(time="2026-12-15T15:33:40+05:45" level=error msg="a\nb")"},
      {at, 50400, "x", R"(time="2026-12-15T23:48:40+14:00" level=error msg=x)"},
  }};
  for (const auto& [time, offset, message, expected] : cases)
    EXPECT_EQ(platform::FormatLogLine(time, offset, "error", message), expected);
}

TEST(LogFormat, RotatedNamesCarryTheUtcTimeInMilliseconds) {
  // The added 999 microseconds prove that the name truncates to milliseconds: the name shows .123,
  // not .124.
  const auto at = sys_days{kDay} + 9h + 48min + 40s + 123ms + 999us;
  // Only the last extension is split off before the time is inserted; a name with no extension
  // just gets the time appended.
  const std::array<std::pair<std::string_view, std::string_view>, 3> cases = {{
      {"log.log", "log-2026-12-15T09-48-40.123.log"},
      {"velmo.txt.log", "velmo.txt-2026-12-15T09-48-40.123.log"},
      {"plain", "plain-2026-12-15T09-48-40.123"},
  }};
  for (const auto& [base, expected] : cases)
    EXPECT_EQ(platform::RotatedLogName(base, at), expected);
}

class RotatingLogTest : public ::testing::Test {
 protected:
  // dir_ is declared before root_ and folder_, so it is constructed first and its path already
  // exists when they are initialised.
  RotatingLogTest() : root_(dir_.path()), folder_(root_ + "/log") {}  // Open creates the folder

  platform::RotatingLog::Options Options(uint64_t maxBytes) {
    platform::RotatingLog::Options options;
    options.folder = folder_;
    options.maxBytes = maxBytes;
    // The clock is read through an atomic, so a test can move time while the log's background work
    // reads it.
    options.now = [this] { return now_.load(); };
    return options;
  }

  std::unique_ptr<platform::RotatingLog> OpenLog(platform::RotatingLog::Options options) {
    auto log = platform::RotatingLog::Open(std::move(options));
    EXPECT_TRUE(log.ok()) << log.error().text();
    return std::move(log).value();
  }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      names.insert(entry.path().filename().string());
    return names;
  }

  velmo_test::TempDir dir_;
  std::string root_, folder_;
  std::atomic<system_clock::time_point> now_{sys_days{kDay} + 9h + 48min + 40s + 123ms};
};

TEST_F(RotatingLogTest, WritesTimedLinesToLogLogInACreatedFolder) {
  auto log = OpenLog(Options(5 * 1024 * 1024));
  log->Write("error", "发送入组消息失败：timeout");
  log->Write("error", "plain");
  EXPECT_EQ(log->path(), folder_ + "/log.log");

  const auto lines = Lines(ReadFile(folder_ + "/log.log"));
  ASSERT_EQ(lines.size(), 2u);
  std::string time, message;
  ASSERT_TRUE(SplitLine(lines[0], time, message)) << lines[0];
  EXPECT_EQ(message, R"("发送入组消息失败：timeout")");
  const auto parsed = common::DateTime::FromRfc3339(time);
  ASSERT_TRUE(parsed) << time;  // the local offset names the same instant
  // Lines carry whole seconds, so the parsed time is compared with the frozen clock floored to
  // seconds.
  EXPECT_EQ(parsed->time(), std::chrono::floor<std::chrono::seconds>(now_.load()));
  EXPECT_TRUE(lines[1].ends_with(" level=error msg=plain")) << lines[1];
}

TEST_F(RotatingLogTest, RotatesWhenALineWouldPassTheLimitAndCompressesTheOldFile) {
  // Every line has the same length under the stopped clock; measure it, then allow three.
  size_t lineLength;
  {
    // Lines are measured under the same frozen clock, and the file is removed afterwards so that
    // the real log starts empty.
    auto probe = OpenLog(Options(1 << 20));
    probe->Write("error", "line-0");
    lineLength = ReadFile(folder_ + "/log.log").size();
    fs::remove(folder_ + "/log.log");
  }
  // Three lines fill the file exactly, so only a fourth line would pass the limit.
  auto log = OpenLog(Options(3 * lineLength));
  for (const char* message : {"line-1", "line-2", "line-3"}) log->Write("error", message);
  log->WaitIdle();
  EXPECT_EQ(Files(), std::set<std::string>{"log.log"});  // exactly at the limit: no rotation

  log->Write("error", "line-4");
  log->WaitIdle();
  const std::string rotated = "log-2026-12-15T09-48-40.123.log";
  EXPECT_EQ(Files(), (std::set<std::string>{"log.log", rotated + ".gz"}));
  const auto old = Lines(ReadGzip(folder_ + "/" + rotated + ".gz"));
  ASSERT_EQ(old.size(), 3u);
  for (size_t i = 0; i < old.size(); ++i)
    EXPECT_TRUE(old[i].ends_with("msg=line-" + std::to_string(i + 1))) << old[i];
  const auto current = Lines(ReadFile(folder_ + "/log.log"));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_TRUE(current[0].ends_with("msg=line-4"));

  // Same millisecond again: the name moves on instead of overwriting the first one.
  for (const char* message : {"line-5", "line-6", "line-7"}) log->Write("error", message);
  log->WaitIdle();
  // The frozen clock still gives .123, which is already taken, so the name is bumped by one
  // millisecond.
  EXPECT_TRUE(Files().contains("log-2026-12-15T09-48-40.124.log.gz"));
  EXPECT_EQ(Lines(ReadGzip(folder_ + "/" + rotated + ".gz")).size(), 3u);
}

TEST_F(RotatingLogTest, AnEntryLargerThanTheLimitGoesWholeIntoAFreshFile) {
  // The traced sequence is as follows. big goes into the empty file; small does not fit after it,
  // so big is archived; the second big does not fit after small, so small is archived; after does
  // not fit after the second big, so that big is archived too.
  auto log = OpenLog(Options(200));
  const std::string big(1000, 'x');
  log->Write("error", big);  // empty file: written without rotating
  log->WaitIdle();
  EXPECT_EQ(Files().size(), 1u);
  log->Write("error", "small");
  log->Write("error", big);
  log->Write("error", "after");
  // The archives are read straight after Close, which this test relies on to finish any pending
  // compression.
  log->Close();

  const auto current = Lines(ReadFile(folder_ + "/log.log"));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_TRUE(current[0].ends_with("msg=after"));
  std::vector<std::string> rotated;
  for (const auto& name : Files())
    if (name != "log.log") rotated.push_back(ReadGzip(folder_ + "/" + name));
  ASSERT_EQ(rotated.size(), 3u);  // names sort by time: big, small, big
  EXPECT_TRUE(Lines(rotated[0])[0].ends_with("msg=" + big));
  EXPECT_TRUE(Lines(rotated[1])[0].ends_with("msg=small"));
  EXPECT_TRUE(Lines(rotated[2])[0].ends_with("msg=" + big));
}

TEST_F(RotatingLogTest, KeepsSevenRotatedFilesNoneOlderThanSevenDays) {
  // The setup is nine rotated names, one to nine hours old with the newest left plain, one archive
  // eight days old, a leftover .gz.part file, and unrelated files. The unrelated files include a
  // name with month 13, which must not parse as a rotated name.
  fs::create_directories(folder_);
  const auto now = now_.load();
  std::vector<std::string> recent;  // newest first
  for (int hours = 1; hours <= 9; ++hours) {
    recent.push_back(platform::RotatedLogName("log.log", now - std::chrono::hours(hours)));
    // The newest was left uncompressed by an interrupted run; the rest are finished.
    const std::string path = folder_ + "/" + recent.back() + (hours == 1 ? "" : ".gz");
    std::ofstream(path, std::ios::binary) << "old line " << hours << "\n";
  }
  const std::string stale = platform::RotatedLogName("log.log", now - 8 * 24h) + ".gz";
  std::ofstream(folder_ + "/" + stale) << "stale";
  std::ofstream(folder_ + "/" + recent[2] + ".gz.part") << "half";  // interrupted compression
  for (const char* unrelated : {"notes.txt", "log-garbage.log", "log-2026-13-01T00-00-00.000.log"})
    std::ofstream(folder_ + "/" + unrelated) << "keep";

  // A one-byte limit makes every write into a non-empty file rotate.
  auto options = Options(1);
  auto log = OpenLog(options);
  log->WaitIdle();
  std::set<std::string> expected = {"log.log", "notes.txt", "log-garbage.log",
                                    "log-2026-13-01T00-00-00.000.log"};
  for (int i = 0; i < 7; ++i) expected.insert(recent[i] + ".gz");
  EXPECT_EQ(Files(), expected);
  // The newest backup, which was left plain, was compressed during Open.
  EXPECT_EQ(ReadGzip(folder_ + "/" + recent[0] + ".gz"), "old line 1\n");

  // One more rotation pushes the oldest of the seven out.
  log->Write("error", "first");
  // first lands in the empty file, and second rotates it, so one archive named at now is added.
  log->Write("error", "second");
  log->WaitIdle();
  expected.erase(recent[6] + ".gz");
  expected.insert(platform::RotatedLogName("log.log", now) + ".gz");
  EXPECT_EQ(Files(), expected);

  // Time passes: everything rotated more than seven days ago goes at the next rotation.
  now_ = now + 7 * 24h - 30min;
  log->Write("error", "third");
  log->WaitIdle();
  EXPECT_EQ(Files(),
            (std::set<std::string>{"log.log", "notes.txt", "log-garbage.log",
                                   "log-2026-13-01T00-00-00.000.log",
                                   platform::RotatedLogName("log.log", now) + ".gz",
                                   platform::RotatedLogName("log.log", now_.load()) + ".gz"}));
}

TEST_F(RotatingLogTest, RotationAfterCloseCompressesOnTheWritingThread) {
  auto log = OpenLog(Options(1));
  log->Close();
  log->Write("error", "one");
  log->Write("error", "two");
  // The folder is listed without waiting, so the archive must already have been compressed inside
  // the call to Write.
  EXPECT_EQ(Files(), (std::set<std::string>{"log.log", "log-2026-12-15T09-48-40.123.log.gz"}));
}

TEST_F(RotatingLogTest, ManyThreadsLoseAndTearNoLine) {
  constexpr int kThreads = 8, kLines = 400;
  auto options = Options(8 * 1024);
  options.now = {};  // real clock: rotations land in different milliseconds, or are bumped
  // No backup is ever deleted, so every written line must still be found in some file.
  options.maxBackups = 100000;
  auto log = OpenLog(options);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log->Write("error", "worker-" + std::to_string(t) + "/line-" + std::to_string(i) +
                                std::string(static_cast<size_t>(i % 50), '_'));
    });
  }
  for (auto& thread : threads) thread.join();
  log.reset();  // waits for the compressions

  std::set<std::pair<int, int>> seen;
  size_t rotatedFiles = 0;
  for (const auto& name : Files()) {
    ASSERT_TRUE(name == "log.log" || name.ends_with(".log.gz")) << name;  // none left plain
    const std::string text =
        name == "log.log" ? ReadFile(folder_ + "/" + name) : ReadGzip(folder_ + "/" + name);
    rotatedFiles += name != "log.log";
    // A missing final newline would mean a line was cut off at a rotation.
    ASSERT_TRUE(text.ends_with("\n")) << name;
    for (const auto& line : Lines(text)) {
      std::string time, message;
      ASSERT_TRUE(SplitLine(line, time, message)) << line;
      ASSERT_TRUE(common::DateTime::FromRfc3339(time)) << line;
      int worker = -1, index = -1, used = 0;
      ASSERT_EQ(std::sscanf(message.c_str(), "worker-%d/line-%d%n", &worker, &index, &used), 2)
          << line;
      // After the index only underscores may follow; text from another writer's line mixed in
      // would fail here.
      EXPECT_EQ(message.find_first_not_of('_', static_cast<size_t>(used)), std::string::npos)
          << line;
      EXPECT_TRUE(seen.emplace(worker, index).second) << line;
    }
  }
  // 8 threads times 400 lines gives 3200 distinct pairs, so no line was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  // This shows that rotation happened many times while the threads were writing, not just once.
  EXPECT_GT(rotatedFiles, 10u);
}

TEST_F(RotatingLogTest, OpenFailsWhenTheFolderCannotBeMade) {
  // A regular file where a folder is needed makes creating the folder fail, and the error text
  // must name the path it tried.
  std::ofstream(root_ + "/file") << "x";
  auto options = Options(100);
  options.folder = root_ + "/file/log";
  auto log = platform::RotatingLog::Open(options);
  EXPECT_FALSE(log.ok());
  EXPECT_NE(log.error().text().find(root_ + "/file/log"), std::string::npos) << log.error().text();
}

}  // namespace
