// Desktop notices read off the page events: which events make a notice, what it says, how the
// arrivals of one sender are gathered, and that the sink in front of the bridge passes every
// event on and tells its notices from a thread of its own.
#include "shell/desktop_notices.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/records.h"
#include "protocol/protocol.h"
#include "test_support.h"

namespace {

using Json = nlohmann::ordered_json;
using shell::Notice;
using shell::NoticeBatcher;

// An upload-received payload for one file from ip. Its local path lies in /data/share, which is
// the folder the arrival notices give as their third field.
Json Received(const std::string& title, const std::string& ip) {
  return {{"historyId", 1},
          {"title", title},
          {"localPath", "/data/share/" + title},
          {"ip", ip},
          {"status", 2}};
}

// A task event of the download of share `shareId`. Its history id changes on purpose: a queued
// task may not have its row yet, so tasks are told apart by share.
Json Task(int64_t shareId, int status, const std::string& reason = "") {
  // A queued task gets history id 0, and any other status gets 500 plus the status, so one share's
  // events carry different ids over the course of a case.
  Json record{{"historyId", status == common::kStatusQueued ? 0 : 500 + status},
              {"title", "movie.mkv"},
              {"share", {{"shareId", std::to_string(shareId)}, {"title", "movie.mkv"}}},
              {"localPath", "/home/u/Downloads/movie.mkv"},
              {"status", status},
              {"reason", reason}};
  // The reason goes both into the record and onto the outer event, with an empty err and signal 0.
  return {{"downLoadHistory", record}, {"err", ""}, {"signal", 0}, {"reason", reason}};
}

// One event fed to the batcher at atMs, with the sender's name as a lookup would give it; an empty
// name leaves the notice with the address alone.
struct Step {
  int64_t atMs;
  std::string event;
  Json payload;
  std::string senderName = "";
};

// The steps are fed in order, then TakeDue is called once at readAtMs and its result is compared,
// in order, with expected.
struct Case {
  std::string description;
  std::vector<Step> steps;
  int64_t readAtMs;  // when the due notices are taken, after every step
  std::vector<Notice> expected;
};

// With the default timing a lone arrival at 0 falls due at 1500 but not at 1499. The burst at 0,
// 800 and 1600 is due at 3100, 1500 after its last file. Files arriving every 1000 ms never leave
// that gap, yet they still come out as one notice by 10000.
TEST(NoticeBatcher, TellsArrivalsAndTheEndsOfDownloads) {
  const std::string upload(protocol::kEventUploadReceived);
  const std::string task(protocol::kEventDownloadTask);
  const Notice downloaded{"下载完成", "movie.mkv", "/home/u/Downloads"};
  // Download notices are due at the moment of their final status, unlike arrivals. A download
  // counts only if this batcher saw it queued or downloading, repeats of its end are dropped, a
  // removed share counts as a failure, and a stop by the user makes no notice.
  const std::vector<Case> cases{
      {"one file",
       {{0, upload, Received("a.jpg", "10.0.0.5")}},
       1500,
       {{"收到文件", "来自 10.0.0.5：a.jpg", "/data/share"}}},
      {"one file, sender still within its quiet time",
       {{0, upload, Received("a.jpg", "10.0.0.5")}},
       1499,
       {}},
      {"a burst from one sender is one notice",
       {{0, upload, Received("a.jpg", "10.0.0.5")},
        {800, upload, Received("b.jpg", "10.0.0.5")},
        {1600, upload, Received("c.jpg", "10.0.0.5")}},
       3100,
       {{"收到 3 个文件", "来自 10.0.0.5：a.jpg 等 3 个文件", "/data/share"}}},
      {"a burst is not told while it goes on",
       {{0, upload, Received("a.jpg", "10.0.0.5")}, {1400, upload, Received("b.jpg", "10.0.0.5")}},
       2000,
       {}},
      {"a stream that never pauses is told after the longest hold",
       {{0, upload, Received("a.jpg", "10.0.0.5")},
        {1000, upload, Received("b.jpg", "10.0.0.5")},
        {2000, upload, Received("c.jpg", "10.0.0.5")},
        {3000, upload, Received("d.jpg", "10.0.0.5")},
        {4000, upload, Received("e.jpg", "10.0.0.5")},
        {5000, upload, Received("f.jpg", "10.0.0.5")},
        {6000, upload, Received("g.jpg", "10.0.0.5")},
        {7000, upload, Received("h.jpg", "10.0.0.5")},
        {8000, upload, Received("i.jpg", "10.0.0.5")},
        {9000, upload, Received("j.jpg", "10.0.0.5")}},
       10000,
       {{"收到 10 个文件", "来自 10.0.0.5：a.jpg 等 10 个文件", "/data/share"}}},
      {"a peer this host knows is named",
       {{0, upload, Received("a.jpg", "10.0.0.7"), "desk-7"},
        {10, upload, Received("b.jpg", "10.0.0.7"), "desk-7"}},
       1600,
       {{"收到 2 个文件", "来自 desk-7 (10.0.0.7)：a.jpg 等 2 个文件", "/data/share"}}},
      {"two senders, two notices",
       {{0, upload, Received("a.jpg", "10.0.0.5")}, {100, upload, Received("b.pdf", "10.0.0.6")}},
       1600,
       {{"收到文件", "来自 10.0.0.5：a.jpg", "/data/share"},
        {"收到文件", "来自 10.0.0.6：b.pdf", "/data/share"}}},
      {"a download that finished",
       {{0, task, Task(7, common::kStatusQueued)},
        {10, task, Task(7, common::kStatusDownloading)},
        {20, task, Task(7, common::kStatusDownloading)},
        {30, task, Task(7, common::kStatusComplete)}},
       30,
       {downloaded}},
      {"its end repeated is told once",
       {{0, task, Task(7, common::kStatusDownloading)},
        {30, task, Task(7, common::kStatusComplete)},
        {40, task, Task(7, common::kStatusComplete)}},
       40,
       {downloaded}},
      {"downloads of two shares end apart",
       {{0, task, Task(7, common::kStatusDownloading)},
        {0, task, Task(8, common::kStatusDownloading)},
        {30, task, Task(8, common::kStatusComplete)}},
       30,
       {downloaded}},
      {"a row this run never saw running is no news",
       {{0, task, Task(8, common::kStatusComplete)}, {0, task, Task(9, common::kStatusFailed)}},
       0,
       {}},
      {"a failed download says why",
       {{0, task, Task(7, common::kStatusDownloading)},
        {30, task, Task(7, common::kStatusFailed, "hostGone")}},
       30,
       {{"下载失败", "movie.mkv：对方主机已离开或无法连接", ""}}},
      {"a share gone from its host is a failure too",
       {{0, task, Task(7, common::kStatusQueued)},
        {30, task, Task(7, common::kStatusRemoved, "fileChanged")}},
       30,
       {{"下载失败", "movie.mkv：文件已在对方主机上更改或删除", ""}}},
      {"a failure without a known reason gives the title alone",
       {{0, task, Task(7, common::kStatusQueued)}, {30, task, Task(7, common::kStatusFailed)}},
       30,
       {{"下载失败", "movie.mkv", ""}}},
      {"a download the user stopped is not told",
       {{0, task, Task(7, common::kStatusDownloading)},
        {30, task, Task(7, common::kStatusStopped, "stopped")}},
       30,
       {}},
      {"other events make no notice",
       {{0, std::string(protocol::kEventHostJoinGroup), Json{{"ip", "10.0.0.5"}}},
        {0, std::string(protocol::kEventNewShare), Received("x", "10.0.0.5")}},
       100000,
       {}},
  };
  // A fresh batcher per case keeps one case's pending batches from leaking into the next.
  for (const auto& [description, steps, readAtMs, expected] : cases) {
    NoticeBatcher batcher;
    for (const auto& [atMs, event, payload, senderName] : steps)
      batcher.Take(event, payload, atMs, senderName);
    // Without a language TakeDue gives the Chinese words, as the expected notices show.
    EXPECT_EQ(batcher.TakeDue(readAtMs), expected) << description;
  }
}

// Sixty-five senders arrive one millisecond apart, so every batch is still within its quiet time
// when TakeDue runs at 65.
TEST(NoticeBatcher, ManySendersAtOnceHaveTheOldestBatchToldEarly) {
  NoticeBatcher batcher;
  for (int i = 1; i <= 65; ++i)
    batcher.Take(protocol::kEventUploadReceived, Received("f.txt", "10.0.1." + std::to_string(i)),
                 i);
  // The 65th sender pushed the first one's batch out; the rest wait for their quiet time.
  const auto early = batcher.TakeDue(65);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].body, "来自 10.0.1.1：f.txt");
  // Reading far in the future releases the other 64, one notice per sender.
  EXPECT_EQ(batcher.TakeDue(100000).size(), 64u);
}

TEST(NoticeBatcher, DueNoticesAreHandedOutOnceAndTheNextDueTimeFollows) {
  // With a 1000 ms quiet time, each arrival moves the due time to its own time plus 1000: 100
  // gives 1100, and 600 gives 1600.
  NoticeBatcher batcher({.quietMs = 1000, .longestHoldMs = 5000});
  EXPECT_EQ(batcher.NextDueMs(), std::nullopt);
  batcher.Take(protocol::kEventUploadReceived, Received("a.jpg", "10.0.0.5"), 100);
  EXPECT_EQ(batcher.NextDueMs(), 1100);
  batcher.Take(protocol::kEventUploadReceived, Received("b.jpg", "10.0.0.5"), 600);
  EXPECT_EQ(batcher.NextDueMs(), 1600);
  // 1599 is one short of the due time. At 1600 both files come out as a single notice, and a
  // second call at the same time finds nothing left.
  EXPECT_TRUE(batcher.TakeDue(1599).empty());
  EXPECT_EQ(batcher.TakeDue(1600).size(), 1u);
  EXPECT_TRUE(batcher.TakeDue(1600).empty());
  // With nothing pending, NextDueMs is empty again.
  EXPECT_EQ(batcher.NextDueMs(), std::nullopt);
  // A new arrival after the notice starts a new batch.
  batcher.Take(protocol::kEventUploadReceived, Received("c.jpg", "10.0.0.5"), 2000);
  const auto later = batcher.TakeDue(3000);
  ASSERT_EQ(later.size(), 1u);
  // The new batch holds one file, so its summary uses the single-file form and does not carry over
  // the earlier count.
  EXPECT_EQ(later[0].summary, "收到文件");
}

// Words turns stored news into a Notice for one language: "zh" and "en" have their own texts, and
// any other code falls back to Chinese, as "fr" shows.
TEST(NoticeBatcher, NoticesSpeakThePagesLanguageWhenTheyFallDue) {
  using News = NoticeBatcher::News;
  using Ended = NoticeBatcher::Ended;
  using Arrivals = NoticeBatcher::Arrivals;
  // An unknown reason such as aLaterReason leaves the body as the title alone, with no separator.
  const std::vector<std::tuple<News, Notice, Notice>> cases = {
      {Ended{true, "movie.mkv", "", "/dl"},
       {"下载完成", "movie.mkv", "/dl"},
       {"Download complete", "movie.mkv", "/dl"}},
      {Ended{false, "movie.mkv", "diskFull", ""},
       {"下载失败", "movie.mkv：磁盘空间不足", ""},
       {"Download failed", "movie.mkv: Not enough disk space", ""}},
      {Ended{false, "movie.mkv", "aLaterReason", ""},
       {"下载失败", "movie.mkv", ""},
       {"Download failed", "movie.mkv", ""}},
      {Arrivals{"10.0.0.5", "", "/share", "a.jpg", 1, 0, 0},
       {"收到文件", "来自 10.0.0.5：a.jpg", "/share"},
       {"File received", "From 10.0.0.5: a.jpg", "/share"}},
      {Arrivals{"10.0.0.6", "desk-6", "/share", "a.jpg", 3, 0, 0},
       {"收到 3 个文件", "来自 desk-6 (10.0.0.6)：a.jpg 等 3 个文件", "/share"},
       {"3 files received", "From desk-6 (10.0.0.6): a.jpg and 3 files in all", "/share"}},
  };
  for (const auto& [news, chinese, english] : cases) {
    EXPECT_EQ(NoticeBatcher::Words(news, "zh"), chinese) << chinese.body;
    EXPECT_EQ(NoticeBatcher::Words(news, "en"), english) << english.body;
    EXPECT_EQ(NoticeBatcher::Words(news, "fr"), chinese) << "an unknown language";
  }
  // The batcher keeps the news, not its words: one taken later speaks the language of then.
  NoticeBatcher batcher;
  // The download is seen running first, so its completion at 10 counts as news.
  batcher.Take(protocol::kEventDownloadTask, Task(7, common::kStatusDownloading), 0);
  batcher.Take(protocol::kEventDownloadTask, Task(7, common::kStatusComplete), 10);
  // The language is chosen when TakeDue runs, not when Take runs, so the same stored news comes
  // out in English.
  EXPECT_THAT(
      batcher.TakeDue(10, "en"),
      ::testing::ElementsAre(Notice{"Download complete", "movie.mkv", "/home/u/Downloads"}));
}

// Shows nothing itself: records the notices and the threads they came on.
class RecordingShow {
 public:
  // Called by the sink from its own thread. The lock guards both vectors, and the notify comes
  // after the lock is released to wake WaitFor.
  void operator()(const Notice& notice) {
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(notice);
      threads_.push_back(std::this_thread::get_id());
    }
    changed_.notify_all();
  }
  // Waits (at most a minute, so a broken build fails instead of hanging) for `count` notices.
  std::vector<Notice> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups. On timeout the shorter list is returned, and
    // the caller's matcher then fails.
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return shown_.size() >= count; });
    return shown_;
  }
  // Returns a copy taken under the lock, so the caller can read it after the sink's thread has
  // ended.
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notice> shown_;
  std::vector<std::thread::id> threads_;
};

// A zero quiet time and zero hold make every notice due at once, so the test waits only for the
// sink's thread to wake.
TEST(DesktopNotices, PassesEveryEventOnAndTellsNoticesFromItsOwnThread) {
  velmo_test::RecordingEvents page;
  RecordingShow show;
  {
    const auto nameOf = [](const std::string& ip) {
      return ip == "10.0.0.6" ? std::string("desk-6") : std::string();
    };
    shell::DesktopNotices notices(page, [&](const Notice& n) { show(n); }, nameOf,
                                  {.quietMs = 0, .longestHoldMs = 0});
    const std::vector<std::pair<std::string, Json>> events{
        {std::string(protocol::kEventHostJoinGroup), Json{{"ip", "10.0.0.5"}}},
        {std::string(protocol::kEventUploadReceived), Received("a.jpg", "10.0.0.5")},
        {std::string(protocol::kEventUploadReceived), Received("b.pdf", "10.0.0.6")},
        {std::string(protocol::kEventDownloadTask), Task(3, common::kStatusDownloading)},
        {std::string(protocol::kEventDownloadTask), Task(3, common::kStatusComplete)},
    };
    // Every event is forwarded to the page, including the ones that make no notice.
    for (const auto& [name, payload] : events) notices.Emit(name, payload);

    // Forwarding is checked right after Emit returns, with no waiting, while the notices arrive
    // later from the sink's thread.
    const auto forwarded = page.Events();
    ASSERT_EQ(forwarded.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(forwarded[i].name, events[i].first);
      EXPECT_EQ(forwarded[i].payload, events[i].second);
    }
    // Both may fall due at one wake-up, so their order is not part of the contract.
    EXPECT_THAT(show.WaitFor(3),
                ::testing::UnorderedElementsAre(
                    Notice{"收到文件", "来自 10.0.0.5：a.jpg", "/data/share"},
                    Notice{"收到文件", "来自 desk-6 (10.0.0.6)：b.pdf", "/data/share"},
                    Notice{"下载完成", "movie.mkv", "/home/u/Downloads"}));
  }  // the destructor stops the thread
  // The sink is destroyed when the block ends, so the recorded thread ids are final, and none of
  // them may be the test's own thread.
  for (const auto& thread : show.Threads()) EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
