// Local names, modification-time texts, the real disk seam and the task queue of the download
// engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/file_name.h"
#include "common/mod_time.h"
#include "lanHttp/download/local_path.h"
#include "lanHttp/download/queue.h"
#include "lanHttp/download/transport.h"
#include "platform/local_file.h"
#include "test_support.h"

namespace {

using namespace lanHttp::download;
using common::FormatLocalModTime;
using common::FormatModTime;
using common::ModTime;
using common::ParseModTime;

// A title that leaves no usable name still gives the download a file name.
TEST(DownloadNames, TitlesBecomeOneSafeElementOrTheUnnamedName) {
  // Pairs of title and expected name; the last three reduce to nothing usable and fall back to
  // "download".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.txt", "report.txt"}, {"../../x", "x"}, {"C:x.txt", "x.txt"},
      {"con.txt", "_con.txt"},      {"", "download"}, {"..", "download"},
      {"dir/..", "download"},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(DownloadName(title), expected) << title;
}

TEST(DownloadNames, NumberedNamesExtensionsAndFolders) {
  // Tuples of title, extension, number and expected name.
  const std::vector<std::tuple<std::string, std::string, int, std::string>> numbered = {
      {"report.txt", ".txt", 1, "report(1).txt"},
      {"report.txt", ".txt", 254, "report(254).txt"},
      {"archive.tar.gz", ".gz", 2, "archive.tar(2).gz"},
      {"README", "", 1, "README(1)"},
      {"a", ".txt", 1, "a(1).txt"},          // title shorter than its extension
      {"x.TXT", ".txt", 1, "x.TXT(1).txt"},  // extension cut only when the title ends with it
      {"x.txt", "/../../evil", 1, "evil"},   // a hostile extension stays inside the folder
      {"CON.txt", ".txt", 1, "CON(1).txt"},  // no longer a device name
  };
  for (const auto& [title, ext, i, expected] : numbered)
    EXPECT_EQ(NumberedName(title, ext, i), expected) << title << " " << ext;

  // A title at the length limit makes room for the number in its stem, so the numbered names
  // differ from the title and from one another.
  const std::string longTitle = std::string(251, 'a') + ".txt";
  // 251 a's plus ".txt" make 255 characters; "(1)" takes three, so the stem drops to 248 and the
  // name stays 255 long; "(254)" takes five, leaving 246.
  const std::string first = NumberedName(longTitle, ".txt", 1);
  EXPECT_EQ(first, std::string(248, 'a') + "(1).txt");
  EXPECT_EQ(NumberedName(longTitle, ".txt", 254), std::string(246, 'a') + "(254).txt");

  EXPECT_EQ(DirectoryOf("/home/u/Downloads/x.txt"), "/home/u/Downloads");
  // The parent of a file at the root stays "/".
  EXPECT_EQ(DirectoryOf("/x.txt"), "/");
  EXPECT_EQ(JoinPath("/home/u", "x.txt"), "/home/u/x.txt");
  // Joining onto "/" adds no second slash.
  EXPECT_EQ(JoinPath("/", "x.txt"), "/x.txt");
}

// Each case formats a time at an offset and zone name, then parses the text back to the same
// seconds and nanoseconds; the fraction loses trailing zeros and is left out when zero.
TEST(DownloadModTime, TextsOfTheServingPeerAreReadAndWritten) {
  struct Case {
    ModTime time;
    int32_t offset;
    const char* zone;
    const char* text;
  };
  // Offsets are seconds east of UTC; -(4*3600+30*60) prints as -0430, which here also serves as
  // the zone name.
  const std::vector<Case> cases = {
      {{1743153917, 123456700}, 8 * 3600, "CST", "2025-03-28 17:25:17.1234567 +0800 CST"},
      {{1743153917, 0}, 0, "UTC", "2025-03-28 09:25:17 +0000 UTC"},
      {{1743153917, 500000000},
       -(4 * 3600 + 30 * 60),
       "-0430",
       "2025-03-28 04:55:17.5 -0430 -0430"},
      {{0, 1}, 3600, "CET", "1970-01-01 01:00:00.000000001 +0100 CET"},
  };
  for (const auto& [time, offset, zone, text] : cases) {
    EXPECT_EQ(FormatModTime(time, offset, zone), text);
    auto parsed = ParseModTime(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->seconds, time.seconds) << text;
    EXPECT_EQ(parsed->nanos, time.nanos) << text;
  }
  // Rejected: empty text, no offset and zone, another date style, a dot without digits, ten
  // fraction digits, an impossible day, an empty zone name, an unsigned offset.
  for (const char* bad :
       {"", "2025-03-28 17:28:37", "Fri, 28 Mar 2025 09:28:37 GMT",
        "2025-03-28 17:28:37. +0800 CST", "2025-03-28 17:28:37.1234567890 +0800 CST",
        "2025-02-30 17:28:37 +0800 CST", "2025-03-28 17:28:37 +0800 ",
        "2025-03-28 17:28:37 0800 CST"})
    EXPECT_FALSE(ParseModTime(bad)) << bad;
}

TEST(DownloadDiskFiles, ResumeNotesLieHiddenBesideTheirFileAndSurviveTheProcess) {
  velmo_test::TempDir dir;
  const std::string path = dir.path() + "/big file.bin";
  // The note is a dot-prefixed name with a ".velmo-part" suffix in the file's own folder.
  EXPECT_EQ(DiskFiles::NotePath(path), dir.path() + "/.big file.bin.velmo-part");
  EXPECT_EQ(DiskFiles::NotePath("plain.bin"), ".plain.bin.velmo-part");
  {
    DiskFiles disk;
    EXPECT_FALSE(disk.ReadNote(path));
    // These calls return base::Error, where false means success.
    EXPECT_FALSE(disk.RemoveNote(path));  // nothing to remove is fine
    EXPECT_FALSE(disk.WriteNote(path, "velmo-part 1\n10\nT"));
  }
  DiskFiles later;  // as after a restart: the note is on disk, not in memory
  EXPECT_EQ(later.ReadNote(path), "velmo-part 1\n10\nT");
  EXPECT_FALSE(later.WriteNote(path, "short"));  // a new note replaces the old one whole
  EXPECT_EQ(later.ReadNote(path), "short");
  {
    // A 10000-byte note file, written directly over the note.
    std::ofstream huge(DiskFiles::NotePath(path), std::ios::binary);
    huge << std::string(10000, 'x');
  }
  EXPECT_EQ(later.ReadNote(path), "") << "an oversized note is not ours: present but unreadable";
  // An unreadable note can still be removed, after which it reads as absent.
  EXPECT_FALSE(later.RemoveNote(path));
  EXPECT_FALSE(later.ReadNote(path));
  // Writing a note into a missing folder returns an error.
  EXPECT_TRUE(later.WriteNote(dir.path() + "/no such folder/x.bin", "n"));
}

TEST(DownloadDiskFiles, TimesSetFromATextReadBackAsTheSameText) {
  velmo_test::TempDir dir;
  DiskFiles disk;
  const std::string path = dir.path() + "/part.bin";
  EXPECT_FALSE(disk.Stat(path));
  {
    auto file = disk.Open(path);
    ASSERT_TRUE(file.ok()) << file.error().text();
    // Writing at offset 6 first leaves a gap that the second write fills.
    EXPECT_FALSE(file.value()->WriteAt("world", 5, 6));
    EXPECT_FALSE(file.value()->WriteAt("hello ", 6, 0));
  }
  {
    auto again = disk.Open(path);  // never truncates
    ASSERT_TRUE(again.ok());
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "hello world");

  // Stat must return exactly the text given to SetTimes, fraction included.
  const std::string text = FormatLocalModTime({1743153917, 123456700});
  EXPECT_FALSE(disk.SetTimes(path, text));
  auto info = disk.Stat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 11);
  EXPECT_EQ(info->modTimeText, text);
  // Text that is not a time gives an error.
  EXPECT_TRUE(disk.SetTimes(path, "not a time"));
  EXPECT_TRUE(disk.Remove(path).ok());
  EXPECT_FALSE(disk.Stat(path));
  // Unlike FakeDisk, removing an absent file on the real disk fails.
  EXPECT_FALSE(disk.Remove(path).ok());
  // Open does not create missing folders.
  EXPECT_FALSE(disk.Open(dir.path() + "/missing/x").ok());
}

TEST(DownloadQueue, BoundedAndNeverWaiting) {
  DownLoadQueue queue = NewDownLoadQueue();
  EXPECT_FALSE(queue.Pop().second);
  // Ids 0 up to the capacity let the pop order be checked.
  for (size_t i = 0; i < DownLoadQueue::kCapacity; ++i) {
    Task task;
    task.DownLoadHistory.Share.ShareId = static_cast<int64_t>(i);
    ASSERT_TRUE(queue.Push(task));
  }
  // A full queue refuses the task at once instead of waiting.
  EXPECT_FALSE(queue.Push(Task{}));
  EXPECT_EQ(queue.Length(), 1000);
  auto [first, ok] = queue.Pop();
  EXPECT_TRUE(ok);
  EXPECT_EQ(first.DownLoadHistory.Share.ShareId, 0);  // first in, first out
  queue.Clear();
  EXPECT_EQ(queue.Length(), 0);
  // After Clear, Pop reports no task rather than blocking.
  EXPECT_FALSE(queue.Pop().second);
}

}  // namespace
