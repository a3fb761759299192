// The temporary file of an incoming upload: buffered writes, its times, its move to a real
// name that never replaces a file, its removal when abandoned, and the start-up sweep of the
// ones a crash left behind. Folder names are Chinese where it matters, so that the Windows side
// shows it converts UTF-8 paths at every call.
#include "platform/part_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Milliseconds since the Unix epoch with a 123 ms part, so any step that keeps only whole seconds
// would change the stored time.
constexpr int64_t kPhoneTime = 1700000000123;  // ms, with a millisecond part

// A path from UTF-8 text on every system (the narrow constructor reads the ANSI code page on
// Windows).
fs::path PathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Goes back through u8string, so non-ASCII names compare as the same UTF-8 text the tests wrote.
std::string NameOf(const fs::path& path) {
  const std::u8string name = path.filename().u8string();
  return std::string(name.begin(), name.end());
}

// The names in `folder`, and in its incoming folder as "<incoming>/<file>".
std::vector<std::string> Names(const std::string& folder) {
  // Errors go to ec, so a missing folder gives an empty list instead of throwing. Only one level
  // of the incoming folder is listed, and the sort lets ElementsAre compare in a fixed order.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(PathOf(folder), ec)) {
    const std::string name = NameOf(entry.path());
    if (name == platform::kIncomingFolder) {
      for (const auto& inside : fs::directory_iterator(entry.path(), ec))
        names.push_back(name + "/" + NameOf(inside.path()));
      continue;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(PathOf(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view content) {
  // The temporary ofstream flushes and closes at the end of the statement, so the file is complete
  // before anything reads it.
  std::ofstream(PathOf(path), std::ios::binary) << content;
}

// Splits by floor division, so nanoseconds stay in [0, 999999999] for negative input: -1500 ms is
// -2 s plus 500000000 ns, not -1 s minus 500000000 ns.
TEST(PartFile, MillisecondsSplitWithNanosecondsInRange) {
  const std::array<std::tuple<int64_t, int64_t, int64_t>, 5> cases{{
      {0, 0, 0},
      {kPhoneTime, 1700000000, 123000000},
      {999, 0, 999000000},
      {-1, -1, 999000000},
      {-1500, -2, 500000000},
  }};
  for (const auto& [ms, seconds, nanoseconds] : cases) {
    const auto split = platform::SplitMilliseconds(ms);
    EXPECT_EQ(split.seconds, seconds) << ms;
    EXPECT_EQ(split.nanoseconds, nanoseconds) << ms;
  }
}

// The large cases differ only at the first or last of 204807 bytes, or by one extra trailing byte.
// Comparing just a prefix or just the sizes would give a wrong answer.
TEST(PartFile, SameContentComparesEveryByte) {
  velmo_test::TempDir dir;
  const std::string big(200 * 1024 + 7, 'b');
  std::string bigLastByte = big;
  bigLastByte.back() = 'c';
  std::string bigFirstByte = big;
  bigFirstByte.front() = 'c';
  const std::vector<std::tuple<const char*, std::string, std::string, bool>> cases{
      {"both empty", "", "", true},
      {"same small", "hello", "hello", true},
      {"same size, other bytes", "hello", "HELLO", false},
      {"prefix", "hell", "hello", false},
      {"same large", big, big, true},
      {"large, last byte differs", big, bigLastByte, false},
      {"large, first byte differs", big, bigFirstByte, false},
      {"large and one byte longer", big, big + "b", false},
  };
  for (const auto& [what, a, b, same] : cases) {
    WriteFile(dir.path() + "/a", a);
    WriteFile(dir.path() + "/b", b);
    auto result = platform::SameContent(dir.path() + "/a", dir.path() + "/b");
    ASSERT_TRUE(result.ok()) << what << ": " << result.error().text();
    EXPECT_EQ(result.value(), same) << what;
  }
  // A missing second file is an error, not a false result.
  EXPECT_FALSE(platform::SameContent(dir.path() + "/a", dir.path() + "/missing").ok());
}

TEST(PartFile, IsRemovedUnlessPlacedAndNeverReplacesAFile) {
  velmo_test::TempDir dir;
  const std::string folder = dir.path() + "/共享 share";
  {
    // Leaving this block without PlaceAs must remove the temporary file, which the empty listing
    // after the block confirms.
    auto file = platform::PartFile::Create(folder);  // creates the missing folder
    ASSERT_TRUE(file.ok()) << file.error().text();
    // Write, SetTimes and Sync return a value that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(file.value().Write("abandoned", 9));
    EXPECT_EQ(Names(folder).size(), 1u);
  }
  EXPECT_THAT(Names(folder), IsEmpty());

  WriteFile(folder + "/taken.txt", "old");
  auto file = platform::PartFile::Create(folder);
  ASSERT_TRUE(file.ok());
  const std::string big(600 * 1024, 'x');  // more than the write buffer
  ASSERT_FALSE(file.value().Write("new", 3));
  ASSERT_FALSE(file.value().Write(big.data(), big.size()));
  ASSERT_FALSE(file.value().SetTimes(kPhoneTime));
  // Placing onto an existing name gives ok with false. It leaves that file and the part file
  // untouched, so the same part file can then be placed under another name.
  auto taken = file.value().PlaceAs("taken.txt");
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(taken.value());
  EXPECT_EQ(ReadAll(folder + "/taken.txt"), "old");
  auto placed = file.value().PlaceAs("free.txt");
  ASSERT_TRUE(placed.ok() && placed.value());
  EXPECT_EQ(ReadAll(folder + "/free.txt"), "new" + big);
  const auto facts = platform::LookUpEntry(folder + "/free.txt");
  ASSERT_TRUE(facts.has_value());
  // The time read back in milliseconds must equal kPhoneTime exactly, so the 123 ms part survives
  // SetTimes and the move.
  EXPECT_EQ(facts->mtimeMs, kPhoneTime);
  EXPECT_EQ(facts->size, static_cast<int64_t>(3 + big.size()));
  EXPECT_THAT(Names(folder), ElementsAre("free.txt", "taken.txt"));
}

TEST(PartFile, TheSweepRemovesOnlyTemporaryFilesOfTheIncomingFolder) {
  velmo_test::TempDir dir;
  const std::string folder = dir.path() + "/共享";
  const std::string incoming = folder + "/" + std::string(platform::kIncomingFolder);
  fs::create_directories(PathOf(incoming));
  WriteFile(incoming + "/.velmo-0123456789abcdef.part", "left by a crash");
  WriteFile(incoming + "/.velmo-报告.part", "left by a crash");
  WriteFile(incoming + "/report.part", "not named as a temporary file");
  WriteFile(folder + "/.velmo-0123456789abcdef.part", "an uploaded file of that name");
  fs::create_directory(PathOf(incoming + "/.velmo-folder.part"));

  // Only the two .velmo-*.part files inside the incoming folder count. report.part lacks the
  // prefix, the same name directly in the folder is an upload, and the .part directory is not a
  // file.
  EXPECT_EQ(platform::SweepPartFiles(folder), 2);
  EXPECT_THAT(Names(folder),
              ElementsAre(".velmo-0123456789abcdef.part", ".velmo-incoming/.velmo-folder.part",
                          ".velmo-incoming/report.part"));
  // A folder that does not exist sweeps nothing and reports 0 rather than failing.
  EXPECT_EQ(platform::SweepPartFiles(dir.path() + "/missing"), 0);
}

TEST(PartFile, KeepsItsTemporaryFileInTheNamedSubfolder) {
  velmo_test::TempDir dir;
  const std::string folder = dir.path() + "/共享";
  // With a subfolder name the temporary file lives under that subfolder, as the
  // ".velmo-incoming/.velmo-" prefix in the listing shows.
  auto file = platform::PartFile::Create(folder, platform::kIncomingFolder);
  ASSERT_TRUE(file.ok()) << file.error().text();
  // 18 is the UTF-8 byte count of the six CJK characters, 3 bytes each.
  ASSERT_FALSE(file.value().Write("含中文的内容", 18));
  ASSERT_FALSE(file.value().Sync());
  ASSERT_EQ(Names(folder).size(), 1u);
  EXPECT_TRUE(Names(folder)[0].starts_with(".velmo-incoming/.velmo-")) << Names(folder)[0];
  auto placed = file.value().PlaceAs("报告.txt");
  ASSERT_TRUE(placed.ok() && placed.value());
  EXPECT_THAT(Names(folder), ElementsAre("报告.txt"));  // the incoming folder is left empty
  EXPECT_EQ(ReadAll(folder + "/报告.txt"), "含中文的内容");
}

}  // namespace
