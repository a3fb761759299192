// The download engine with a fake peer and a fake disk: every way a task can end, the stop
// requests, the routine limit and the watcher's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/records_json.h"
#include "download_fakes.h"
#include "lanHttp/download/engine.h"
#include "test_support.h"

namespace {

using lanHttp::download::Config;
using lanHttp::download::DownloadEngine;
using lanHttp::download::TaskProgress;
using velmo_test::DataScript;
using velmo_test::FakeDisk;
using velmo_test::HeadScript;
using velmo_test::ServedShare;

constexpr const char* kModTime = "2025-03-28 17:28:37.1234567 +0800 CST";
constexpr const char* kOtherTime = "2024-01-01 08:00:00 +0800 CST";

std::string Content(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

common::DownLoadHistory Record(int64_t shareId, std::string title = "report.txt",
                               int64_t historyId = 0, int64_t finish = 0) {
  common::DownLoadHistory record;
  record.HistoryId = historyId;
  record.Title = title;
  record.LocalPath = "/dl/" + title;
  record.Ip = "10.0.0.2";
  record.Share.ShareId = shareId;
  record.Share.Title = title;
  record.Share.Ext = ".txt";
  record.Share.Ip = "10.0.0.2";
  record.Ext = ".txt";
  record.Size = 5000;
  record.Finish = finish;
  record.Status = common::kStatusQueued;
  return record;
}

using Saved = sqlite::HistoryWrite;
using Kind = sqlite::HistoryWrite::Kind;

// The engine's writes in order, as the store would receive them.
class RecordingHistory : public sqlite::HistoryWriter {
 public:
  base::Error AddHistory(const common::DownLoadHistory& record) override {
    return Keep({Kind::kAdd, record});
  }
  base::Error SaveHistory(const common::DownLoadHistory& record) override {
    return Keep({Kind::kSave, record});
  }
  std::vector<Saved> Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    writes_.clear();
  }

 private:
  base::Error Keep(Saved write) {
    std::lock_guard lock(mutex_);
    writes_.push_back(std::move(write));
    return {};
  }
  mutable std::mutex mutex_;  // guards writes_
  std::vector<Saved> writes_;
};

// The time the engine's clock gives every write of these tests.
const common::DateTime kSaveTime = *common::DateTime::FromStoreText("2026-12-15 14:00:00");

// One engine over a fake peer and disk, recording its store writes, events and log.
class DownloadEngineTest : public ::testing::Test {
 protected:
  DownloadEngineTest() { platform::SetLogSink(log_); }
  ~DownloadEngineTest() override {
    engine_.reset();
    platform::SetLogSink(nullptr);
  }

  DownloadEngine& engine() {
    if (!engine_) {
      lanHttp::download::EngineOptions options;
      options.client = &peer_;
      options.files = &disk_;
      options.history = &history_;
      options.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
        if (onEvent_) onEvent_(payload);
        events_.Emit(name, payload);
      };
      options.routineLimit = [this] { return routineLimit_; };
      options.signHeaders = [] {
        return lanHttp::download::HeaderMap{{"sign", "x"}, {"kivra-client-time", "1"}};
      };
      options.newId = [this] {
        if (onNewId_) onNewId_();
        return nextId_++;
      };
      options.timeText = [] { return std::string("2026-12-15 14:00:00"); };
      options.watchInterval = watchInterval_;
      if (rateClock_) options.rateClock = rateClock_;
      options.routineEnded = [this] {
        if (routineEnded_) routineEnded_();
      };
      options.sweepCopied = [this] {
        if (sweepCopied_) sweepCopied_();
      };
      engine_ = std::make_unique<DownloadEngine>(options);
    }
    return *engine_;
  }

  // Runs one cycle with these records to its end.
  std::vector<common::DownLoadHistory> RunCycle(std::vector<common::DownLoadHistory> records,
                                                uint8_t overwrite) {
    std::vector<common::DownLoadHistory> added =
        engine().AddDownLoadTask(config_, records, overwrite);
    engine().WaitIdle();
    return added;
  }

  // The events' payloads for one share, in order.
  std::vector<nlohmann::ordered_json> EventsFor(int64_t shareId) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& event : events_.Events()) {
      EXPECT_EQ(event.name, "DownLoadTaskEvent");
      if (event.payload["downLoadHistory"]["share"]["shareId"] == shareId)
        out.push_back(event.payload);
    }
    return out;
  }
  int LastStatus(int64_t shareId) const {
    auto events = EventsFor(shareId);
    return events.empty() ? -1 : events.back()["downLoadHistory"]["status"].get<int>();
  }
  // Some event has carried this status for the share, or does within 5 s: an event handed on
  // while another thread emits goes out from that thread's loop, a moment after the call.
  bool Announced(int64_t shareId, int status) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      for (const auto& event : EventsFor(shareId))
        if (event["downLoadHistory"]["status"] == status) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int64_t LastFinish(int64_t shareId) const {
    auto events = EventsFor(shareId);
    return events.empty() ? -1 : events.back()["downLoadHistory"]["finish"].get<int64_t>();
  }

  std::vector<Saved> Saves() const { return history_.Writes(); }
  // The status values of every save, in order (inserts and updates alike).
  std::vector<int64_t> SavedStatuses() const {
    std::vector<int64_t> out;
    for (const Saved& s : Saves()) out.push_back(s.record.Status);
    return out;
  }
  bool Logged(const std::string& prefix) const {
    for (const std::string& m : log_->Messages())
      if (m.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // A fresh engine, peer and disk; the records of earlier runs are forgotten.
  void Reset() {
    engine_.reset();
    sweepCopied_ = nullptr;
    rateClock_ = nullptr;
    peer_.Reset();
    disk_.Reset();
    history_.Clear();
    log_->Clear();
  }

  Config config_{3, 1, 18000, 1000};
  uint16_t routineLimit_ = 3;
  std::chrono::milliseconds watchInterval_{20};
  std::function<void(const nlohmann::ordered_json&)> onEvent_;
  std::function<void()> onNewId_;  // runs inside every newId call
  std::function<void()> routineEnded_;
  std::function<void()> sweepCopied_;
  std::function<lanHttp::download::TransferRate::Clock::time_point()> rateClock_;

  // Emptied by Reset(); the engine is made on first use.
  velmo_test::FakePeer peer_;
  FakeDisk disk_;
  velmo_test::RecordingEvents events_;
  std::shared_ptr<velmo_test::RecordingLog> log_ = std::make_shared<velmo_test::RecordingLog>();
  RecordingHistory history_;
  std::atomic<int64_t> nextId_{1000};
  std::unique_ptr<DownloadEngine> engine_;
};

// One task from start to end: what the disk holds, which ranges were asked for, how it ended.
struct OutcomeCase {
  const char* name;
  std::function<void(velmo_test::FakePeer&, FakeDisk&)> setup;
  common::DownLoadHistory record;
  uint8_t overwrite;
  int status;                       // final status in the last event
  int64_t finish;                   // final Finish
  std::vector<std::string> ranges;  // the Range header of each data request
  std::string path;                 // where the content must be, complete ("" = nowhere)
  const char* log;                  // a log line starting with this ("" = none expected)
};

TEST_F(DownloadEngineTest, EachWayATaskEnds) {
  const std::string content = Content(5000);
  const auto serve = [content](std::vector<HeadScript> heads = {},
                               std::vector<DataScript> data = {}) {
    return [=](velmo_test::FakePeer& peer, FakeDisk&) {
      peer.Serve(7, velmo_test::Serving(content, kModTime, heads, data));
    };
  };
  const auto both = [](auto first, auto second) {
    return [=](velmo_test::FakePeer& peer, FakeDisk& disk) {
      first(peer, disk);
      second(peer, disk);
    };
  };
  const auto local = [](std::string path, std::string bytes, std::string time) {
    return [=](velmo_test::FakePeer&, FakeDisk& disk) { disk.Put(path, {bytes, time}); };
  };
  // The resume note a routine leaves beside a partial file of the 5000-byte share at `time`.
  const auto note = [](std::string path, std::string time) {
    return [=](velmo_test::FakePeer&, FakeDisk& disk) {
      disk.PutNote(path, "velmo-part 1\n5000\n" + time);
    };
  };
  const std::vector<OutcomeCase> cases = {
      {"fresh", serve(), Record(7), 1, 2, 5000, {"bytes=0-"}, "/dl/report.txt", ""},
      {"resume names the last byte present again",
       both(serve(), local("/dl/report.txt", content.substr(0, 1000), kModTime)),
       Record(7, "report.txt", 55, 1000),
       0,
       2,
       5000,
       {"bytes=999-"},
       "/dl/report.txt",
       ""},
      {"an empty local file resumes from its start",
       both(serve(), local("/dl/report.txt", "", kModTime)),
       Record(7, "report.txt", 55, 0),
       0,
       2,
       5000,
       {"bytes=0-"},
       "/dl/report.txt",
       ""},
      {"already complete",
       both(serve(), local("/dl/report.txt", content, kModTime)),
       Record(7, "report.txt", 55, 5000),
       0,
       2,
       5000,
       {},
       "/dl/report.txt",
       ""},
      {"another version goes to name(1)",
       both(serve(), local("/dl/report.txt", "old", kOtherTime)),
       Record(7),
       0,
       2,
       5000,
       {"bytes=0-"},
       "/dl/report(1).txt",
       ""},
      {"name(1) taken by something else: name(2)",
       both(both(serve(), local("/dl/report.txt", "old", kOtherTime)),
            local("/dl/report(1).txt", "other", kModTime)),
       Record(7),
       0,
       2,
       5000,
       {"bytes=0-"},
       "/dl/report(2).txt",
       ""},
      {"a complete copy under name(1)",
       both(both(serve(), local("/dl/report.txt", "old", kOtherTime)),
            local("/dl/report(1).txt", content, kModTime)),
       Record(7),
       0,
       2,
       5000,
       {},
       "/dl/report(1).txt",
       ""},
      {"overwrite replaces an existing file",
       both(serve(), local("/dl/report.txt", content.substr(0, 3000), kModTime)),
       Record(7),
       1,
       2,
       5000,
       {"bytes=0-"},
       "/dl/report.txt",
       ""},
      {"a partial file with its note is never taken for complete",
       both(both(serve(), local("/dl/report.txt", content, kModTime)),
            note("/dl/report.txt", kModTime)),
       Record(7, "report.txt", 55, 5000),
       0,
       2,
       5000,
       {"bytes=4999-"},
       "/dl/report.txt",
       ""},
      {"a partial left by a crash resumes by its note whatever its time",
       both(both(serve(), local("/dl/report.txt", content.substr(0, 1000), kOtherTime)),
            note("/dl/report.txt", kModTime)),
       Record(7, "report.txt", 55, 0),
       0,
       2,
       5000,
       {"bytes=999-"},
       "/dl/report.txt",
       ""},
      {"a partial of another version is never appended to",
       both(both(serve(), local("/dl/report.txt", content.substr(0, 1000), kModTime)),
            note("/dl/report.txt", kOtherTime)),
       Record(7, "report.txt", 55, 0),
       0,
       2,
       5000,
       {"bytes=0-"},
       "/dl/report(1).txt",
       ""},
      {"a crashed partial under a new name resumes there",
       both(both(both(serve(), local("/dl/report.txt", "old", kOtherTime)),
                 local("/dl/report(1).txt", content.substr(0, 2000), kOtherTime)),
            note("/dl/report(1).txt", kModTime)),
       Record(7, "report.txt", 55, 0),
       0,
       2,
       5000,
       {"bytes=1999-"},
       "/dl/report(1).txt",
       ""},
      {"an empty remote file needs no data request",
       [](velmo_test::FakePeer& peer, FakeDisk&) {
         peer.Serve(7, velmo_test::Serving("", kModTime));
       },
       Record(7),
       1,
       2,
       0,
       {},
       "",
       ""},
      {"header 404: removed", serve({HeadScript::Status(404)}), Record(7), 1, 7, 0, {}, "", ""},
      {"header 400: removed", serve({HeadScript::Status(400)}), Record(7), 1, 7, 0, {}, "", ""},
      {"header 410: expired", serve({HeadScript::Status(410)}), Record(7), 1, 6, 0, {}, "", ""},
      {"header 500 three times", serve({HeadScript::Status(500)}), Record(7), 1, 5, 0, {}, "", ""},
      {"no header reply twice, then one",
       serve({HeadScript::NoReply(), HeadScript::NoReply(), HeadScript::Status(200)}),
       Record(7),
       1,
       2,
       5000,
       {"bytes=0-"},
       "/dl/report.txt",
       ""},
      {"a read failure resumes from every byte received before it",
       serve({}, {DataScript::FailAfter(2500), DataScript::Whole()}),
       Record(7),
       1,
       2,
       5000,
       {"bytes=0-", "bytes=2500-"},
       "/dl/report.txt",
       "下载过程，读取远程文件出错"},
      {"a short body is a failed attempt, not a complete file",
       serve({}, {DataScript::EndAfter(3000), DataScript::Whole()}),
       Record(7),
       1,
       2,
       5000,
       {"bytes=0-", "bytes=3000-"},
       "/dl/report.txt",
       "下载过程，读取远程文件出错"},
      {"a data reply that is not 200 never completes",
       serve({}, {DataScript::Status(404)}),
       Record(7),
       1,
       5,
       0,
       {"bytes=0-", "bytes=0-", "bytes=0-"},
       "",
       "下载过程出错，已尝试重新下载3次，"},
      {"no data reply, then one",
       serve({}, {DataScript::NoReply(), DataScript::Whole()}),
       Record(7),
       1,
       2,
       5000,
       {"bytes=0-", "bytes=0-"},
       "/dl/report.txt",
       "下载过程，请求文件错误"},
      {"three read failures",
       serve({}, {DataScript::FailAfter(1500)}),
       Record(7),
       1,
       5,
       4500,
       {"bytes=0-", "bytes=1500-", "bytes=3000-"},
       "",
       "下载过程出错，已尝试重新下载3次，"},
  };
  for (const auto& [name, setup, record, overwrite, status, finish, ranges, path, log] : cases) {
    SCOPED_TRACE(name);
    Reset();
    setup(peer_, disk_);

    RunCycle({record}, overwrite);

    EXPECT_EQ(LastStatus(7), status);
    EXPECT_EQ(LastFinish(7), finish);
    std::vector<std::string> asked;
    for (const auto& request : peer_.Requests("POST", 7)) {
      asked.push_back(request.headers.at("Range"));
      EXPECT_EQ(request.headers.at("User-Agent"), "client version 1.0");
      EXPECT_EQ(request.headers.at("sign"), "x");
      EXPECT_EQ(request.body, "{\"shareId\":7}");
    }
    EXPECT_EQ(asked, ranges);
    if (!path.empty()) {
      auto file = disk_.Get(path);
      ASSERT_TRUE(file);
      EXPECT_TRUE(file->bytes == content) << "size " << file->bytes.size();
      EXPECT_EQ(file->modTime, kModTime);
      EXPECT_EQ(EventsFor(7).back()["downLoadHistory"]["localPath"], path);
      if (status == 2) {
        EXPECT_FALSE(disk_.Note(path)) << "a complete file keeps no resume note";
      }
    }
    if (*log) {
      EXPECT_TRUE(Logged(log)) << log;
    }
  }
}

// The header request's error decides the task's end: a share the peer says is gone or expired
// stops at once under its own status and words; anything else is tried again, then fails.
TEST_F(DownloadEngineTest, AHeaderErrorStopsOrRetriesByItsKind) {
  struct Case {
    const char* name;
    std::vector<HeadScript> heads;
    size_t headRequests;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"404", {HeadScript::Status(404)}, 1, common::kStatusRemoved, "共享文件已删除。"},
      {"400", {HeadScript::Status(400)}, 1, common::kStatusRemoved, "共享文件已删除。"},
      {"410", {HeadScript::Status(410)}, 1, common::kStatusExpired, "共享文件已过期。"},
      {"500, then 404",
       {HeadScript::Status(500), HeadScript::Status(404)},
       2,
       common::kStatusRemoved,
       "共享文件已删除。"},
      {"no reply, then 410",
       {HeadScript::NoReply(), HeadScript::Status(410)},
       2,
       common::kStatusExpired,
       "共享文件已过期。"},
      {"500", {HeadScript::Status(500)}, 3, common::kStatusFailed, "获取下载文件头信息错误。"},
      {"no reply", {HeadScript::NoReply()}, 3, common::kStatusFailed, "获取下载文件头信息错误。"},
  };
  for (const auto& [name, heads, headRequests, status, err] : cases) {
    SCOPED_TRACE(name);
    Reset();
    peer_.Serve(7, velmo_test::Serving(Content(5000), kModTime, heads));

    RunCycle({Record(7)}, 1);

    EXPECT_EQ(peer_.Requests("HEAD", 7).size(), headRequests);
    EXPECT_TRUE(peer_.Requests("POST", 7).empty());
    EXPECT_EQ(LastStatus(7), status);
    EXPECT_EQ(EventsFor(7).back()["err"], err);
  }
}

// Every task that ends short of its file says why, in the event and in the row saved: the
// reason follows the status it ended in and the kind of its last error.
TEST_F(DownloadEngineTest, AFailedOrStoppedTaskCarriesItsReason) {
  struct Case {
    const char* name;
    std::vector<HeadScript> heads;
    std::vector<DataScript> data;
    std::function<void(FakeDisk&)> fault;
    int status;
    const char* reason;
  };
  const auto none = [](FakeDisk&) {};
  const std::vector<Case> cases = {
      {"the host never answers", {HeadScript::NoReply()}, {}, none, 5, "hostGone"},
      {"the host goes away mid-transfer", {}, {DataScript::FailAfter(1400)}, none, 5, "hostGone"},
      {"the host stops answering data requests", {}, {DataScript::NoReply()}, none, 5, "hostGone"},
      {"the share is gone", {HeadScript::Status(404)}, {}, none, 7, "fileChanged"},
      {"the share expired", {HeadScript::Status(410)}, {}, none, 6, "fileChanged"},
      {"the file vanished after the header", {}, {DataScript::Status(404)}, none, 5, "fileChanged"},
      {"the file shrank after the header", {}, {DataScript::Status(416)}, none, 5, "fileChanged"},
      {"the disk is full",
       {},
       {},
       [](FakeDisk& d) { d.FailWrites("/dl/report.txt", 100); },
       5,
       "diskFull"},
      {"the target may not be written",
       {},
       {},
       [](FakeDisk& d) { d.FailOpen("/dl/report.txt"); },
       5,
       "noPermission"},
      {"a server error says nothing to act on", {HeadScript::Status(500)}, {}, none, 5, ""},
      {"a complete download has no reason", {}, {}, none, 2, ""},
  };
  for (const auto& [name, heads, data, fault, status, reason] : cases) {
    SCOPED_TRACE(name);
    Reset();
    peer_.Serve(7, velmo_test::Serving(Content(5000), kModTime, heads, data));
    fault(disk_);
    RunCycle({Record(7)}, 1);
    ASSERT_EQ(LastStatus(7), status);
    EXPECT_EQ(EventsFor(7).back()["reason"], reason);
    EXPECT_EQ(EventsFor(7).back()["downLoadHistory"].value("reason", ""), reason);
    EXPECT_EQ(Saves().back().record.Reason, reason);
  }

  // Stopped by the user mid-transfer.
  Reset();
  peer_.Serve(7, velmo_test::Serving(Content(5000), kModTime));
  std::thread stopper;
  peer_.OnPiece([&](int64_t, size_t index) {
    if (index != 1) return;
    stopper = std::thread([&] { engine().StopTask(7); });
    while (!engine().getTaskProgress(7)->Signal) std::this_thread::yield();
  });
  RunCycle({Record(7)}, 1);
  stopper.join();
  ASSERT_EQ(LastStatus(7), 4);
  EXPECT_EQ(EventsFor(7).back()["reason"], "stopped");
  EXPECT_EQ(Saves().back().record.Reason, "stopped");

  // Queued again (as the page's continue does, with the record it holds), the old reason goes:
  // the row is saved and announced without it.
  engine_.reset();
  peer_.OnPiece(nullptr);
  common::DownLoadHistory again = Record(7, "report.txt", 1000, 1400);
  again.Reason = "stopped";
  RunCycle({again}, 0);
  EXPECT_EQ(EventsFor(7).front()["reason"], "");
  EXPECT_EQ(Saves().front().record.Reason, "");
  EXPECT_EQ(LastStatus(7), 2);
}

// The id generator may wait for the clock; a wait inside the engine lock would stall every
// page command and the watcher. Each id is asked for while another thread can still take the
// lock.
TEST_F(DownloadEngineTest, NewIdsAreTakenWithoutTheEngineLock) {
  std::atomic<int> calls{0};
  std::atomic<int> blocked{0};
  onNewId_ = [&] {
    ++calls;
    // Detached: with the lock held the thread could only finish after this call returns.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([engine = &engine(), done] {
      engine->Started();
      done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++blocked;
  };
  for (int64_t shareId : {7, 8}) peer_.Serve(shareId, velmo_test::Serving(Content(100), kModTime));
  auto added = RunCycle({Record(7, "a.txt"), Record(8, "b.txt")}, 1);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_NE(added[0].HistoryId, 0);
  EXPECT_NE(added[1].HistoryId, added[0].HistoryId);
  EXPECT_GE(calls.load(), 2);
  EXPECT_EQ(blocked.load(), 0);
}

TEST_F(DownloadEngineTest, NewNameIsRecordedInTheStoreAndTheEvents) {
  const std::string content = Content(5000);
  peer_.Serve(7, velmo_test::Serving(content, kModTime));
  disk_.Put("/dl/report.txt", {"old", kOtherTime});
  RunCycle({Record(7)}, 0);
  const Saved last = Saves().back();
  EXPECT_EQ(last.kind, Kind::kSave);
  EXPECT_EQ(last.record.Title, "report(1).txt");
  EXPECT_EQ(last.record.LocalPath, "/dl/report(1).txt");
  EXPECT_EQ(EventsFor(7).back()["downLoadHistory"]["title"], "report(1).txt");
  EXPECT_EQ(disk_.Get("/dl/report.txt")->bytes, "old");
}

TEST_F(DownloadEngineTest, HostileTitlesNeverLeaveTheFolder) {
  const std::string content = Content(100);
  for (const std::string title : {"../../x.txt", "a/b.txt", "..\\evil.txt"}) {
    SCOPED_TRACE(title);
    peer_.Serve(7, velmo_test::Serving(content, kModTime));
    auto record = Record(7, title);
    record.LocalPath = "/dl/safe.txt";
    disk_.Put("/dl/safe.txt", {"old", kOtherTime});  // forces a new name made from the title
    RunCycle({record}, 0);
    const std::string path = EventsFor(7).back()["downLoadHistory"]["localPath"];
    EXPECT_EQ(path.rfind("/dl/", 0), 0u);
    EXPECT_EQ(path.find('/', 4), std::string::npos) << path;
    EXPECT_EQ(path.find(".."), std::string::npos) << path;
  }
}

TEST_F(DownloadEngineTest, FailuresBeforeTheTransferAreSavedAndLogged) {
  struct Case {
    const char* name;
    std::function<void(FakeDisk&)> fault;
    uint8_t overwrite;
    int64_t finish;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"old file cannot be deleted",
       [](FakeDisk& d) {
         d.Put("/dl/report.txt", {"old", kModTime});
         d.FailRemove("/dl/report.txt");
       },
       1, 0, "下载过程，删除文件错误"},
      {"file cannot be opened", [](FakeDisk& d) { d.FailOpen("/dl/report.txt"); }, 1, 0,
       "下载过程，打开文件错误"},
      {"no free name among 254",
       [](FakeDisk& d) {
         d.Put("/dl/report.txt", {"old", kOtherTime});
         for (int i = 1; i <= 254; ++i)
           d.Put("/dl/report(" + std::to_string(i) + ").txt", {"x", kOtherTime});
       },
       0, 0, "下载过程，文件重命名错误，本地文件保存路径/dl/report(254).txt"},
      {"times cannot be set at completion", [](FakeDisk& d) { d.FailSetTimes("/dl/report.txt"); },
       1, 5000, "下载过程，修改文件最后修改时间错误"},
  };
  for (const auto& [name, fault, overwrite, finish, log] : cases) {
    SCOPED_TRACE(name);
    Reset();
    peer_.Serve(7, velmo_test::Serving(Content(5000), kModTime));
    fault(disk_);
    RunCycle({Record(7)}, overwrite);
    EXPECT_EQ(LastStatus(7), 5);
    EXPECT_EQ(LastFinish(7), finish);
    EXPECT_EQ(SavedStatuses().back(), 5);
    EXPECT_TRUE(Logged(log)) << log;
  }
}

TEST_F(DownloadEngineTest, AFailedWriteFailsTheAttemptAndIsFetchedAgain) {
  const std::string content = Content(5000);
  peer_.Serve(7, velmo_test::Serving(content, kModTime));
  disk_.FailWrites("/dl/report.txt", 1);
  RunCycle({Record(7)}, 1);
  EXPECT_EQ(LastStatus(7), 2);
  EXPECT_EQ(LastFinish(7), 5000);
  EXPECT_TRUE(disk_.Get("/dl/report.txt")->bytes == content);
  EXPECT_TRUE(Logged("下载过程，写入文件错误"));

  engine_.reset();
  disk_.FailWrites("/dl/report.txt", 100);
  RunCycle({Record(7)}, 1);
  EXPECT_EQ(LastStatus(7), 5);
  EXPECT_EQ(LastFinish(7), 0);
}

TEST_F(DownloadEngineTest, NewTaskRowIsInsertedThenUpdatedAtTheEnd) {
  peer_.Serve(7, velmo_test::Serving(Content(5000), kModTime));
  auto result = RunCycle({Record(7)}, 1);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].HistoryId, 1000);
  EXPECT_EQ(result[0].Finish, 0);
  common::DownLoadHistory inserted = Record(7);
  inserted.HistoryId = 1000;
  inserted.CreateTime = inserted.UpdateTime = kSaveTime;
  const auto saves = Saves();
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[0], (Saved{Kind::kAdd, inserted}));
  EXPECT_EQ(saves[1].kind, Kind::kSave);
  EXPECT_EQ(saves[1].record.HistoryId, 1000);
  EXPECT_EQ(saves[1].record.Finish, 5000);
  EXPECT_EQ(saves[1].record.Status, common::kStatusComplete);
  EXPECT_EQ(saves[1].record.UpdateTime, kSaveTime);
  EXPECT_EQ(EventsFor(7).front()["downLoadHistory"]["historyId"], 1000);
}

TEST_F(DownloadEngineTest, AShareAlreadyInTheTableIsNotQueuedTwice) {
  peer_.Serve(7, velmo_test::Serving(Content(5000), kModTime));
  std::optional<std::vector<common::DownLoadHistory>> second;  // empty: not called
  peer_.OnPiece([&](int64_t, size_t index) {  // the second call while the first transfers
    if (index == 0) second = engine().AddDownLoadTask(config_, {Record(7)}, 1);
  });
  auto first = engine().AddDownLoadTask(config_, {Record(7)}, 1);
  engine().WaitIdle();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at(0).HistoryId, first.at(0).HistoryId);
  EXPECT_EQ(peer_.Requests("HEAD", 7).size(), 1u);
  EXPECT_EQ(Saves().front().kind, Kind::kAdd);
  int inserts = 0;
  for (const Saved& s : Saves()) inserts += s.kind == Kind::kAdd;
  EXPECT_EQ(inserts, 1);
}

TEST_F(DownloadEngineTest, AnExistingRecordIsUpdatedWithStatusOneAndFinishZero) {
  peer_.Serve(7, velmo_test::Serving(Content(5000), kModTime));
  RunCycle({Record(7, "report.txt", 42, 3000)}, 1);
  common::DownLoadHistory updated = Record(7, "report.txt", 42, 0);
  updated.UpdateTime = kSaveTime;
  EXPECT_EQ(Saves().front(), (Saved{Kind::kSave, updated}));
}

TEST_F(DownloadEngineTest, RoutinesNeverExceedTheProfileLimit) {
  struct Case {
    uint16_t limit;
    int tasks;
    int expected;
  };
  for (const auto& [limit, tasks, expected] : std::vector<Case>{{3, 5, 3}, {5, 2, 2}, {1, 3, 1}}) {
    SCOPED_TRACE(limit);
    Reset();
    peer_.HoldUntilInFlight(expected);
    routineLimit_ = limit;
    std::vector<common::DownLoadHistory> records;
    for (int i = 1; i <= tasks; ++i) {
      peer_.Serve(i, velmo_test::Serving(Content(3000), kModTime));
      records.push_back(Record(i, "f" + std::to_string(i) + ".txt"));
    }
    RunCycle(records, 1);
    EXPECT_EQ(peer_.MaxInFlight(), expected);
    for (int i = 1; i <= tasks; ++i) EXPECT_EQ(LastStatus(i), 2) << i;
  }
}

TEST_F(DownloadEngineTest, StopOneDuringTheTransferKeepsWhatArrived) {
  const std::string content = Content(5000);
  peer_.Serve(7, velmo_test::Serving(content, kModTime));
  std::thread stopper;
  peer_.OnPiece([&](int64_t, size_t index) {
    if (index != 3) return;
    stopper = std::thread([&] { engine().StopTask(7); });
    while (!engine().getTaskProgress(7)->Signal) std::this_thread::yield();
  });
  RunCycle({Record(7)}, 1);
  stopper.join();
  EXPECT_EQ(LastStatus(7), 4);
  // Pieces 0..3 (2800 bytes) arrived before the stop was seen: all of them are on disk.
  EXPECT_EQ(LastFinish(7), 2800);
  const auto file = disk_.Get("/dl/report.txt");
  EXPECT_TRUE(file->bytes == content.substr(0, 2800));
  EXPECT_EQ(file->modTime, kModTime);  // so that a later continue resumes it
  EXPECT_EQ(SavedStatuses().back(), 4);

  // Continue: resumes from the last byte present.
  engine_.reset();
  peer_.OnPiece(nullptr);
  RunCycle({Record(7, "report.txt", 1000, 2800)}, 0);
  EXPECT_EQ(peer_.Requests("POST", 7).back().headers.at("Range"), "bytes=2799-");
  EXPECT_EQ(LastStatus(7), 2);
  EXPECT_TRUE(disk_.Get("/dl/report.txt")->bytes == content);
}

TEST_F(DownloadEngineTest, StopAllSavesRunningTasksAndLeavesQueuedOnesWaiting) {
  routineLimit_ = 1;
  peer_.Serve(1, velmo_test::Serving(Content(5000), kModTime));
  peer_.Serve(2, velmo_test::Serving(Content(5000), kModTime));
  std::thread stopper;
  std::atomic<bool> stopped{false};
  peer_.OnPiece([&](int64_t, size_t index) {
    if (index != 2 || stopper.joinable()) return;
    stopper = std::thread([&] {
      EXPECT_FALSE(engine().StopDownLoad());
      stopped = true;
    });
    while (!engine().Stopping()) std::this_thread::yield();  // seen at the routine's next check
  });
  auto added = engine().AddDownLoadTask(config_, {Record(1, "a.txt"), Record(2, "b.txt")}, 1);
  engine().WaitIdle();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(LastStatus(1), 4);
  EXPECT_EQ(LastStatus(2), 1);  // never taken: the last sweep shows it queued
  EXPECT_EQ(peer_.Requests("HEAD", 2).size(), 0u);
  EXPECT_TRUE(engine().StopDownLoad().text() == "下载任务未启动");
}

TEST_F(DownloadEngineTest, StopTaskReturnsAtOnceForUnknownSharesAndAfterTheTaskEnded) {
  engine().StopTask(99);
  peer_.Serve(7, velmo_test::Serving(Content(100), kModTime));
  RunCycle({Record(7)}, 1);
  engine().StopTask(7);  // the table was reset with the cycle
  EXPECT_FALSE(engine().getTaskProgress(7));
}

// Waits up to 5 s for `done`; the tests below fail rather than hang when a stop never returns.
bool Within5s(const std::atomic<bool>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done;
}

TEST_F(DownloadEngineTest, StopTaskOfAQueuedTaskTakesEffectAtOnce) {
  routineLimit_ = 1;
  peer_.Serve(1, velmo_test::Serving(Content(5000), kModTime));
  peer_.Serve(2, velmo_test::Serving(Content(5000), kModTime));
  std::thread stopper;
  std::atomic<bool> stopReturned{false};
  peer_.OnPiece([&](int64_t shareId, size_t index) {
    if (shareId != 1 || index != 0) return;
    // Task 2 waits behind task 1 on the only routine, which is busy right here.
    stopper = std::thread([&] {
      engine().StopTask(2);
      stopReturned = true;
    });
    EXPECT_TRUE(Within5s(stopReturned)) << "StopTask waited for a routine to reach the task";
    EXPECT_EQ(engine().getTaskProgress(2)->DownLoadHistory.Status, 4);
    EXPECT_TRUE(Announced(2, 4));          // announced
    EXPECT_EQ(SavedStatuses().back(), 4);  // and saved
    EXPECT_EQ(Saves().back().record.HistoryId, 1001);
  });
  RunCycle({Record(1, "a.txt"), Record(2, "b.txt")}, 1);
  stopper.join();
  EXPECT_EQ(LastStatus(1), 2);
  EXPECT_EQ(LastStatus(2), 4);
  EXPECT_EQ(peer_.Requests("HEAD", 2).size(), 0u);  // no routine ever took it
}

// 取消 and 重新下载 within one running cycle: a task that has ended is queued again.
TEST_F(DownloadEngineTest, ContinueOrRetryOfATaskThatEndedInTheRunningCycleQueuesItAgain) {
  routineLimit_ = 1;
  const std::string content = Content(5000);
  peer_.Serve(1, velmo_test::Serving(content, kModTime,
                                     {HeadScript::Status(500), HeadScript::Status(500),
                                      HeadScript::Status(500), HeadScript::Status(200)}));
  peer_.Serve(2, velmo_test::Serving(Content(5000), kModTime));
  peer_.Serve(3, velmo_test::Serving(content, kModTime));
  std::vector<common::DownLoadHistory> again;
  peer_.OnPiece([&](int64_t shareId, size_t index) {
    if (shareId != 2 || index != 0) return;
    // Task 1 failed (status 5) before task 2 started; task 3 is queued and is cancelled.
    EXPECT_TRUE(Announced(1, 5));
    engine().StopTask(3);
    EXPECT_EQ(engine().getTaskProgress(3)->DownLoadHistory.Status, 4);
    EXPECT_TRUE(Announced(3, 4));
    auto retried = engine().AddDownLoadTask(config_, {Record(1, "a.txt", 1000)}, 1);
    auto continued = engine().AddDownLoadTask(config_, {Record(3, "c.txt", 1002)}, 0);
    again = {retried.at(0), continued.at(0)};
  });
  RunCycle({Record(1, "a.txt"), Record(2, "b.txt"), Record(3, "c.txt")}, 1);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].Status, 1);  // queued again, not the ended record
  EXPECT_EQ(again[1].Status, 1);
  EXPECT_EQ(again[0].HistoryId, 1000);
  EXPECT_EQ(LastStatus(1), 2);
  EXPECT_EQ(LastStatus(2), 2);
  EXPECT_EQ(LastStatus(3), 2);
  EXPECT_TRUE(disk_.Get("/dl/a.txt")->bytes == content);
  EXPECT_TRUE(disk_.Get("/dl/c.txt")->bytes == content);
  EXPECT_EQ(peer_.Requests("HEAD", 3).size(), 1u);  // cancelled while queued, then served once
}

// The gap that once lost tasks: a routine has found the queue empty and the cycle is about to
// end when a new task arrives. Only one routine may run, so the new task gets one only if the
// routine that found the queue empty already counts as ended when it lets go of the lock. No
// sweep goes out before the add (the watcher waits for it just after copying), so the cycle
// cannot end before it however the threads are scheduled; the wait's bound only turns a hang
// into a failure. The wait is the watcher's own: a task's final event may leave from the
// routine's thread, which is the thread that makes the add.
TEST_F(DownloadEngineTest, ATaskAddedRightAfterTheLastRoutineFoundTheQueueEmptyIsServed) {
  watchInterval_ = std::chrono::minutes(10);
  routineLimit_ = 1;
  peer_.Serve(1, velmo_test::Serving(Content(3000), kModTime));
  peer_.Serve(2, velmo_test::Serving(Content(3000), kModTime));
  // The hooks own what they share: the late routine's hook may run after this body returned
  // (the cycle ends once that routine counts itself ended, before its hook is called).
  auto added = std::make_shared<std::promise<void>>();
  const std::shared_future<void> addedSeen = added->get_future().share();
  auto endings = std::make_shared<std::atomic<int>>(0);
  sweepCopied_ = [addedSeen] {
    EXPECT_EQ(addedSeen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  };
  routineEnded_ = [this, added, endings] {
    if ((*endings)++ != 0) return;
    EXPECT_TRUE(engine().Started());  // the cycle has not ended: no new cycle will be made
    auto result = engine().AddDownLoadTask(config_, {Record(2, "b.txt")}, 1);
    EXPECT_EQ(result.at(0).Status, 1);
    added->set_value();
  };
  RunCycle({Record(1, "a.txt")}, 1);
  engine().WaitIdle();
  ASSERT_EQ(addedSeen.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(LastStatus(2), 2);
  ASSERT_TRUE(disk_.Get("/dl/b.txt"));
  EXPECT_TRUE(disk_.Get("/dl/b.txt")->bytes == Content(3000));
}

// Files started one by one (one AddDownLoadTask each, as the page does) run side by side up to
// the profile's routine count.
TEST_F(DownloadEngineTest, TasksAddedToARunningCycleGetRoutinesUpToTheLimit) {
  routineLimit_ = 3;
  peer_.HoldUntilInFlight(3);  // no body is sent until three transfers run at once (or 10 s)
  for (int i = 1; i <= 5; ++i) peer_.Serve(i, velmo_test::Serving(Content(3000), kModTime));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= 5; ++i)
    engine().AddDownLoadTask(config_, {Record(i, "f" + std::to_string(i) + ".txt")}, 1);
  engine().WaitIdle();
  EXPECT_EQ(peer_.MaxInFlight(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9))
      << "the transfers waited for the hold to time out: they did not run side by side";
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(LastStatus(i), 2) << i;
}

TEST_F(DownloadEngineTest, ProgressFollowsEveryPieceWritten) {
  config_.CacheSize = 5242880;  // a buffer larger than the whole file
  peer_.Serve(7, velmo_test::Serving(Content(5000), kModTime));
  std::vector<int64_t> seen;
  peer_.OnPiece([&](int64_t, size_t index) {
    seen.push_back(engine().getTaskProgress(7)->DownLoadHistory.Finish);
    EXPECT_EQ(disk_.Get("/dl/report.txt")->bytes.size(), index * 700);  // on disk already
  });
  RunCycle({Record(7)}, 1);
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 700, 1400, 2100, 2800, 3500, 4200, 4900}));
}

// A peer that accepts the header request and never answers cannot hold a stop or the close.
TEST_F(DownloadEngineTest, StopsReachAHeaderRequestThatNeverAnswers) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "StopDownLoad" : "StopTask");
    Reset();
    peer_.Serve(7, velmo_test::Serving(Content(5000), kModTime, {HeadScript::Hang()}));
    engine().AddDownLoadTask(config_, {Record(7)}, 1);
    ASSERT_TRUE(peer_.WaitForHangingHead());
    const auto asked = std::chrono::steady_clock::now();
    if (all) {
      EXPECT_FALSE(engine().StopDownLoad());
    } else {
      engine().StopTask(7);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    engine().WaitIdle();
    EXPECT_EQ(LastStatus(7), 4);
    EXPECT_EQ(SavedStatuses().back(), 4);
    EXPECT_EQ(peer_.Requests("HEAD", 7).size(), 1u);  // no further attempt after the stop
    EXPECT_EQ(peer_.Requests("POST", 7).size(), 0u);
  }
}

TEST_F(DownloadEngineTest, WatcherSweepsEveryTaskAndEndsTheCycleWithOneLastSweep) {
  watchInterval_ = std::chrono::minutes(10);  // only the first and the last sweep happen
  routineLimit_ = 1;
  peer_.Serve(1, velmo_test::Serving(Content(3000), kModTime));
  peer_.Serve(2, velmo_test::Serving(Content(3000), kModTime));
  // Task 1 transfers only after the watcher's first sweep, so that sweep is not the last.
  peer_.OnPiece([&](int64_t shareId, size_t index) {
    if (shareId == 1 && index == 0)
      while (EventsFor(1).size() < 2) std::this_thread::yield();
  });
  RunCycle({Record(1, "a.txt"), Record(2, "b.txt")}, 1);
  for (int64_t id : {1, 2}) {
    auto events = EventsFor(id);
    ASSERT_EQ(events.size(), 3u) << id;  // queued, first sweep, last sweep
    EXPECT_EQ(events.front()["downLoadHistory"]["status"], 1);
    EXPECT_EQ(events.back()["downLoadHistory"]["status"], 2);  // only the sweep announces it
    EXPECT_TRUE(events.back()["err"].is_null());
    EXPECT_EQ(events.back()["signal"], 0);
  }
  EXPECT_FALSE(engine().Started());
  EXPECT_FALSE(engine().getTaskProgress(1));
  const size_t count = events_.Events().size();
  RunCycle({}, 1);  // an empty cycle: one sweep over an empty table, no event
  EXPECT_EQ(events_.Events().size(), count);
  // The same share is accepted again after the reset.
  RunCycle({Record(1, "a.txt")}, 1);
  EXPECT_EQ(EventsFor(1).front()["downLoadHistory"]["historyId"], 1000);
  EXPECT_EQ(EventsFor(1).back()["downLoadHistory"]["historyId"], 1002);
}

TEST_F(DownloadEngineTest, SweepsCarryTheTransferRateAndTheTimeLeft) {
  // In step with the watcher: after each sweep one more 1000-byte piece is written and the
  // rate clock moves on by a second, so the transfer runs at exactly 1000 B/s. The resumed
  // file's first 999 bytes were never received in this run and must not count.
  struct Case {
    std::string name;
    std::optional<FakeDisk::File> local;
    common::DownLoadHistory record;
    uint8_t overwrite;
    int64_t start;
  };
  const std::string content = Content(5000);
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, Record(7), 1, 0},
      {"resumed", FakeDisk::File{content.substr(0, 1000), kModTime},
       Record(7, "report.txt", 55, 1000), 0, 999},
  };
  for (const auto& [name, local, record, overwrite, start] : cases) {
    SCOPED_TRACE(name);
    Reset();
    if (local) disk_.Put("/dl/report.txt", *local);
    peer_.Serve(7, velmo_test::Serving(content, kModTime));
    peer_.SetPieceSize(1000);
    std::atomic<size_t> allowed{0};
    std::atomic<int64_t> seconds{0};
    peer_.OnPiece([&](int64_t, size_t index) {
      while (allowed.load() <= index) std::this_thread::yield();
    });
    rateClock_ = [&] {
      return lanHttp::download::TransferRate::Clock::time_point{} +
             std::chrono::seconds(seconds.load());
    };
    sweepCopied_ = [&, start = start] {
      const int64_t written = std::min<int64_t>(start + 1000 * ++allowed, 5000);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (engine().getTaskProgress(7)->DownLoadHistory.Finish < written &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      ++seconds;
    };
    const size_t earlier = EventsFor(7).size();
    RunCycle({record}, overwrite);
    ASSERT_EQ(LastStatus(7), 2);

    int measured = 0;
    bool first = true;
    const auto events = EventsFor(7);
    for (auto it = events.begin() + earlier; it != events.end(); ++it) {
      const auto& event = *it;
      const int64_t finish = event["downLoadHistory"]["finish"];
      SCOPED_TRACE(event.dump());
      if (event["downLoadHistory"]["status"] != 3) {
        EXPECT_EQ(event["speed"], 0);
        EXPECT_EQ(event["secondsLeft"], -1);
      } else if (first) {  // one reading: no rate yet
        EXPECT_EQ(event["speed"], 0);
        EXPECT_EQ(event["secondsLeft"], -1);
      } else {
        EXPECT_EQ(event["speed"], 1000);
        EXPECT_EQ(event["secondsLeft"], (5000 - finish + 999) / 1000);
        ++measured;
      }
      if (event["downLoadHistory"]["status"] == 3) first = false;
    }
    EXPECT_GE(measured, 3);
  }
}

TEST_F(DownloadEngineTest, ATaskAddedDuringTheLastSweepIsStillServed) {
  watchInterval_ = std::chrono::minutes(10);
  peer_.Serve(1, velmo_test::Serving(Content(3000), kModTime));
  peer_.Serve(2, velmo_test::Serving(Content(3000), kModTime));
  std::atomic<bool> armed{true};
  onEvent_ = [&](const nlohmann::ordered_json& payload) {
    // The last sweep of task 1: every routine has ended, the reset is next.
    if (payload["downLoadHistory"]["share"]["shareId"] == 1 &&
        payload["downLoadHistory"]["status"] == 2 && armed.exchange(false))
      engine().AddDownLoadTask(config_, {Record(2, "b.txt")}, 1);
  };
  RunCycle({Record(1, "a.txt")}, 1);
  engine().WaitIdle();
  EXPECT_FALSE(armed);
  EXPECT_EQ(LastStatus(2), 2);
  EXPECT_TRUE(disk_.Get("/dl/b.txt")->bytes == Content(3000));
}

// Waits (at most 10 s) until `done` holds; false, with a failure noted, when it never did.
bool Await(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "waited 10 s in vain";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// The watcher copies a sweep while the task runs, and hands it on only after the routine has
// ended the task and announced its final state. The row must not go back to running: the
// stale copy is dropped, and no event after the final one says anything else.
TEST_F(DownloadEngineTest, ASweepCopiedBeforeATaskEndedAndHandedOnAfterItsFinalEventIsDropped) {
  struct Case {
    const char* name;
    bool stop;  // StopTask ends the task; otherwise its only attempt fails mid-way
    int finalStatus;
  };
  for (const Case& each : std::vector<Case>{{"stopped", true, 4}, {"failed", false, 5}}) {
    // Plain copies: lambdas below capture them (clang captures no structured binding here).
    const bool stop = each.stop;
    const int finalStatus = each.finalStatus;
    SCOPED_TRACE(each.name);
    Reset();
    config_.Retry = 1;
    peer_.Serve(7, velmo_test::Serving(Content(5000), kModTime, {},
                                       {stop ? DataScript::Whole() : DataScript::FailAfter(2100)}));
    std::atomic<bool> transferring{false};  // the routine has written piece 0 and waits
    std::atomic<int> sweepsWhileTransferring{0};
    std::atomic<bool> staleCopied{false};
    std::thread stopper;
    peer_.OnPiece([&](int64_t, size_t index) {
      if (index != 1) return;
      // Events of one share are coalesced when the emitting thread falls behind; under load
      // the running state could otherwise be overtaken by the final one before it is out.
      Await([&] { return LastStatus(7) == 3; });
      transferring = true;
      Await([&] { return staleCopied.load(); });
      if (!stop) return;
      stopper = std::thread([&] { engine().StopTask(7); });
      Await([&] { return engine().getTaskProgress(7)->Signal == 1; });
    });
    sweepCopied_ = [&] {
      // The second sweep seen while the routine waits was copied after it began to wait, so
      // it holds the task as running. It is held here until the final event is out.
      if (!transferring || ++sweepsWhileTransferring != 2) return;
      staleCopied = true;
      Await([&] { return LastStatus(7) == finalStatus; });
    };
    RunCycle({Record(7)}, 1);
    if (stopper.joinable()) stopper.join();

    ASSERT_TRUE(staleCopied);
    std::vector<int> statuses;
    for (const auto& event : EventsFor(7)) statuses.push_back(event["downLoadHistory"]["status"]);
    const auto final = std::find(statuses.begin(), statuses.end(), finalStatus);
    ASSERT_NE(final, statuses.end());
    EXPECT_TRUE(std::find(statuses.begin(), final, 3) != final) << "no running state announced";
    EXPECT_EQ(std::count(final, statuses.end(), finalStatus), statuses.end() - final)
        << "an event after the final one says otherwise";
  }
}

}  // namespace
