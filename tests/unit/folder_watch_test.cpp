/*
 * Exercises platform::FolderWatch against real folders on disk. Each test builds a watch with a
 * Reports sink and a quiet time, registers temporary folders with Watch, changes files, and checks
 * which watched folder names reach the sink. Reports are handed over on the watch's own thread, so
 * tests block in WaitFor until one arrives and then drain the list with Taken. Fixed sleeps are
 * used only where the point is that nothing arrives. Watch returns an error that tests false on
 * success.
 */
#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmo_test::TempDir;

// Builds the path from a u8string so the bytes are always read as UTF-8, whatever the narrow
// encoding; the non-ASCII folder names below depend on this.
fs::path PathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

void Write(const fs::path& file, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed when the statement ends, before the
  // test starts waiting for a report.
  std::ofstream(file, std::ios::binary) << text;
}

// The folders reported, in order, as the watch's thread hands them over.
class Reports {
 public:
  // The callback captures this, so the Reports object must outlive every watch holding it. Each
  // test declares Reports before the watch, so the watch is destroyed first.
  platform::FolderWatch::Changed Sink() {
    return [this](const std::string& folder) {
      std::lock_guard lock(mutex_);
      folders_.push_back(folder);
      arrived_.notify_all();
    };
  }
  // Waits for a report of `folder` (10 s at most, which only a broken watch needs).
  bool WaitFor(const std::string& folder) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 10s, [&] {
      return std::find(folders_.begin(), folders_.end(), folder) != folders_.end();
    });
  }
  std::vector<std::string> Taken() {
    std::lock_guard lock(mutex_);
    // Swaps in an empty list, so each report is returned by exactly one Taken call.
    return std::exchange(folders_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> folders_;
};

TEST(FolderWatchTest, EachKindOfChangeBelowAWatchedFolderIsReportedAsThatFolder) {
  TempDir watched;
  TempDir other;
  const fs::path root = PathOf(watched.path());
  Reports reports;
  platform::FolderWatch watch(reports.Sink(), 50ms);
  ASSERT_FALSE(watch.Watch(watched.path()));
  // This second folder is never changed, so any drained report that names it fails the equality
  // check in the loop.
  ASSERT_FALSE(watch.Watch(other.path()));

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"a file made", [&] { Write(root / "a.txt", "one"); }},
      {"a file written again", [&] { Write(root / "a.txt", "two, longer"); }},
      {"a file renamed", [&] { fs::rename(root / "a.txt", root / "b.txt"); }},
      {"a file removed", [&] { fs::remove(root / "b.txt"); }},
      {"a sub-folder made after the watch began", [&] { fs::create_directories(root / u8"新建"); }},
      {"a file in that sub-folder", [&] { Write(root / u8"新建" / u8"照片.jpg", "jpeg"); }},
      {"a folder below it", [&] { fs::create_directory(root / u8"新建" / "deeper"); }},
      {"a file two levels down", [&] { Write(root / u8"新建" / "deeper" / "c.bin", "c"); }},
  };
  // Every drained report must name the watched root itself. This holds even for changes two levels
  // down inside folders made after Watch began.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_TRUE(reports.WaitFor(watched.path()));
    for (const std::string& folder : reports.Taken()) EXPECT_EQ(folder, watched.path());
  }
}

TEST(FolderWatchTest, ABurstOfChangesGivesFewReports) {
  TempDir watched;
  Reports reports;
  platform::FolderWatch watch(reports.Sink(), 300ms);
  ASSERT_FALSE(watch.Watch(watched.path()));
  // All 300 writes land well within one 300 ms quiet time and should merge; the check allows fewer
  // than 30 reports, one tenth of the writes.
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i)
    Write(PathOf(watched.path()) / ("f" + std::to_string(i)), std::to_string(i));
  ASSERT_TRUE(reports.WaitFor(watched.path()));
  std::this_thread::sleep_for(600ms);  // two quiet times: any report still owed arrives
  EXPECT_LT(reports.Taken().size(), size_t{kFiles / 10});
}

TEST(FolderWatchTest, HiddenFoldersAndUnwatchedFoldersAreNotReported) {
  TempDir watched;
  TempDir dropped;
  Reports reports;
  // Made before Watch, so the dot folder already exists when watching starts; changes inside it
  // must still be filtered out.
  fs::create_directory(PathOf(watched.path()) / ".git");
  platform::FolderWatch watch(reports.Sink(), 50ms);
  ASSERT_FALSE(watch.Watch(watched.path()));
  ASSERT_FALSE(watch.Watch(dropped.path()));

  // Unwatched before any write, so the write below happens in a folder that is no longer
  // registered.
  watch.Unwatch(dropped.path());
  Write(PathOf(watched.path()) / ".git" / "index", "hidden");
  Write(PathOf(dropped.path()) / "gone.txt", "not watched");
  std::this_thread::sleep_for(500ms);  // ten quiet times
  EXPECT_TRUE(reports.Taken().empty());

  // The watch still works for what it keeps.
  Write(PathOf(watched.path()) / "seen.txt", "visible");
  EXPECT_TRUE(reports.WaitFor(watched.path()));
}

TEST(FolderWatchTest, AMissingFolderIsAnErrorAndStopEndsReports) {
  TempDir parent;
  Reports reports;
  platform::FolderWatch watch(reports.Sink(), 50ms);
  // A path that does not exist yields an error (true), and the same watch stays usable for the
  // next Watch call.
  EXPECT_TRUE(watch.Watch(parent.path() + "/missing"));
  ASSERT_FALSE(watch.Watch(parent.path()));
  watch.Stop();
  watch.Stop();  // again: nothing left to end
  // Written after Stop; the 300 ms sleep is six 50 ms quiet times, and no report may come from it.
  Write(PathOf(parent.path()) / "late.txt", "after the stop");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(reports.Taken().empty());
}

}  // namespace
