// Downloads continued by themselves when their host is heard again: an engine over the fake
// peer and disk, watched by an AutoResume whose resume queues the task again as the app does.
#include "lanHttp/download/auto_resume.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_fakes.h"
#include "lanHttp/download/engine.h"
#include "test_support.h"

namespace {

using lanHttp::download::AutoResume;
using lanHttp::download::AutoResumeOptions;
using lanHttp::download::TaskProgress;
using velmo_test::DataScript;
using velmo_test::HeadScript;

constexpr const char* kHost = "10.0.0.2";
constexpr const char* kModTime = "2025-03-28 17:28:37.1234567 +0800 CST";
constexpr const char* kNewerTime = "2025-04-02 09:00:00 +0800 CST";
constexpr int64_t kShare = 7;
constexpr const char* kPath = "/dl/report.txt";

std::string Content(size_t size, char first = 'a') {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + (i * 7 + i / 26) % 26);
  return text;
}

common::DownLoadHistory Record() {
  common::DownLoadHistory record;
  record.Title = "report.txt";
  record.LocalPath = kPath;
  record.Ip = kHost;
  record.Share.ShareId = kShare;
  record.Share.Title = "report.txt";
  record.Share.Ext = ".txt";
  record.Share.Ip = kHost;
  record.Ext = ".txt";
  record.Size = 5000;
  record.Status = common::kStatusQueued;
  return record;
}

// A download that receives 1400 bytes and then loses its host (every later attempt finds
// nobody), after which the host serves the file whole.
std::vector<DataScript> HostLostAfter1400() {
  return {DataScript::FailAfter(1400), DataScript::NoReply(), DataScript::NoReply(),
          DataScript::Whole()};
}

class AutoResumeTest : public ::testing::Test {
 protected:
  AutoResumeTest() {
    platform::SetLogSink(log_);
    AutoResumeOptions resumeOptions;
    // As the app's resume: the record queued again, from the same share, in resume-only mode.
    resumeOptions.resume = [this](const common::DownLoadHistory& record) {
      ++resumes_;
      common::DownLoadHistory queued = record;
      queued.Status = common::kStatusQueued;
      return base::Result<common::DownLoadHistory>(
          engine_->AddDownLoadTask(config_, {queued}, lanHttp::download::kResumeOnly).front());
    };
    autoResume_ = std::make_unique<AutoResume>(resumeOptions);

    lanHttp::download::EngineOptions options;
    options.client = &peer_;
    options.files = &disk_;
    options.observe = [this](const TaskProgress& task) {
      {
        std::lock_guard lock(mutex_);
        states_.push_back(task.DownLoadHistory);
      }
      autoResume_->Observe(task);
    };
    options.routineLimit = [] { return uint16_t{3}; };
    options.newId = [this] { return nextId_++; };
    options.timeText = [] { return std::string("2026-12-15 14:00:00"); };
    options.watchInterval = std::chrono::milliseconds(20);
    engine_ = std::make_unique<lanHttp::download::DownloadEngine>(options);
  }
  ~AutoResumeTest() override {
    autoResume_->WaitIdle();
    engine_.reset();  // may still announce, to the AutoResume
    autoResume_.reset();
    platform::SetLogSink(nullptr);
  }

  // Runs a download (the user's, replacing any file) to its end.
  void Download(uint8_t overwrite = 1) {
    engine_->AddDownLoadTask(config_, {Record()}, overwrite);
    engine_->WaitIdle();
  }
  // The user's continue of the row in its last state.
  void Continue() {
    common::DownLoadHistory row = Last();
    row.Status = common::kStatusQueued;
    engine_->AddDownLoadTask(config_, {row}, 0);
  }
  // `address` answers; returns once what that started has ended.
  void Hear(const std::string& address) {
    autoResume_->HostHeard(address);
    autoResume_->WaitIdle();
    engine_->WaitIdle();
  }
  common::DownLoadHistory Last() const {
    std::lock_guard lock(mutex_);
    return states_.empty() ? common::DownLoadHistory{} : states_.back();
  }
  size_t Requests(const std::string& method) const { return peer_.Requests(method, kShare).size(); }
  std::string OnDisk(const std::string& path = kPath) const {
    auto file = disk_.Get(path);
    return file ? file->bytes : "(none)";
  }

  const lanHttp::download::Config config_{3, 1, 18000, 1000};
  velmo_test::FakePeer peer_;
  velmo_test::FakeDisk disk_;
  std::shared_ptr<velmo_test::RecordingLog> log_ = std::make_shared<velmo_test::RecordingLog>();
  std::atomic<int64_t> nextId_{500};
  std::atomic<int> resumes_{0};
  mutable std::mutex mutex_;                     // guards states_
  std::vector<common::DownLoadHistory> states_;  // every state observed, in order
  std::unique_ptr<AutoResume> autoResume_;
  std::unique_ptr<lanHttp::download::DownloadEngine> engine_;
};

// Which failures continue when the host is heard again: only the host going away does.
TEST_F(AutoResumeTest, OnlyATaskWhoseHostWentAwayContinuesWhenItIsHeard) {
  const std::string content = Content(5000);
  struct Case {
    const char* name;
    std::vector<HeadScript> heads;
    std::vector<DataScript> data;
    std::function<void(velmo_test::FakeDisk&)> fault;
    const char* reason;  // of the failure
    bool resumes;
    std::string firstRange;  // of the resumed task's data request
  };
  const auto none = [](velmo_test::FakeDisk&) {};
  const std::vector<Case> cases = {
      {"host gone mid-transfer", {}, HostLostAfter1400(), none, "hostGone", true, "bytes=1399-"},
      {"host never answered the header request",
       {HeadScript::NoReply(), HeadScript::NoReply(), HeadScript::NoReply(),
        HeadScript::Status(200)},
       {},
       none,
       "hostGone",
       true,
       "bytes=0-"},
      {"disk full",
       {},
       {},
       [](velmo_test::FakeDisk& disk) { disk.FailWrites(kPath, 3); },
       "diskFull",
       false,
       ""},
      {"file gone from the host", {}, {DataScript::Status(404)}, none, "fileChanged", false, ""},
      {"a server error", {HeadScript::Status(500)}, {}, none, "", false, ""},
  };
  for (const auto& [name, heads, data, fault, reason, resumes, firstRange] : cases) {
    SCOPED_TRACE(name);
    resumes_ = 0;
    peer_.Reset();
    disk_.Reset();
    peer_.Serve(kShare, velmo_test::Serving(content, kModTime, heads, data));
    fault(disk_);
    Download();
    ASSERT_EQ(Last().Status, common::kStatusFailed);
    ASSERT_EQ(Last().Reason, reason);
    const size_t posts = Requests("POST");
    const size_t headsBefore = Requests("HEAD");

    Hear("10.0.0.9");  // another host
    EXPECT_EQ(Requests("HEAD"), headsBefore);
    EXPECT_EQ(resumes_.load(), 0);
    Hear(kHost);
    if (!resumes) {
      EXPECT_EQ(Requests("HEAD"), headsBefore);
      EXPECT_EQ(Requests("POST"), posts);
      EXPECT_EQ(Last().Status, common::kStatusFailed);
      continue;
    }
    EXPECT_EQ(Last().Status, common::kStatusComplete);
    EXPECT_EQ(Last().LocalPath, kPath);
    EXPECT_EQ(OnDisk(), content);
    const auto requests = peer_.Requests("POST", kShare);
    ASSERT_GT(requests.size(), posts);
    EXPECT_EQ(requests[posts].headers.at("Range"), firstRange);
  }
}

// A host that comes back but loses every connection again: three automatic resumes, then the
// row waits for the user.
TEST_F(AutoResumeTest, ARowIsResumedByItselfAtMostThreeTimes) {
  peer_.Serve(kShare, velmo_test::Serving(Content(5000), kModTime, {HeadScript::NoReply()}));
  Download();
  ASSERT_EQ(Last().Reason, common::kReasonHostGone);
  const int64_t historyId = Last().HistoryId;
  for (int heard = 1; heard <= 5; ++heard) Hear(kHost);
  EXPECT_EQ(resumes_.load(), 3);
  EXPECT_EQ(Requests("HEAD"), 3u * 4);  // three attempts by the user's task and by each resume
  EXPECT_EQ(Last().HistoryId, historyId);
  EXPECT_EQ(Last().Status, common::kStatusFailed);
}

// The host is back with another version of the file: the partial file's note no longer
// matches, so nothing is fetched, nothing is written and no second file is made.
TEST_F(AutoResumeTest, APartialFileOfAnotherVersionIsNotResumedByItself) {
  const std::string content = Content(5000);
  peer_.Serve(kShare, velmo_test::Serving(content, kModTime, {}, HostLostAfter1400()));
  Download();
  ASSERT_EQ(Last().Reason, common::kReasonHostGone);
  const size_t posts = Requests("POST");

  peer_.Serve(kShare, velmo_test::Serving(Content(6000, 'k'), kNewerTime));
  Hear(kHost);
  EXPECT_EQ(resumes_.load(), 1);
  EXPECT_EQ(Requests("POST"), posts);
  EXPECT_EQ(Last().Status, common::kStatusFailed);
  EXPECT_EQ(Last().Reason, common::kReasonFileChanged);
  EXPECT_EQ(Last().Finish, 1400);
  EXPECT_EQ(OnDisk(), content.substr(0, 1400));
  EXPECT_EQ(OnDisk("/dl/report(1).txt"), "(none)");
}

// What the user did after the failure decides.
TEST_F(AutoResumeTest, WhatTheUserDidMeanwhileIsNotUndone) {
  const std::string content = Content(5000);
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    int status;  // of the row afterwards
  };
  const std::vector<Case> cases = {
      {"stopped by the user after a continue",
       [&] {
         peer_.Serve(kShare, velmo_test::Serving(content, kModTime, {HeadScript::Hang()}));
         Continue();
         ASSERT_TRUE(peer_.WaitForHangingHead());
         engine_->StopTask(kShare);
         engine_->WaitIdle();
         peer_.Serve(kShare, velmo_test::Serving(content, kModTime));
       },
       common::kStatusStopped},
      {"row deleted", [&] { autoResume_->Forget({Last().HistoryId}); }, common::kStatusFailed},
      {"continued by the user",
       [&] {
         peer_.Serve(kShare, velmo_test::Serving(content, kModTime));
         Continue();
         engine_->WaitIdle();
       },
       common::kStatusComplete},
      {"downloaded anew by the user, as a new row",
       [&] {
         peer_.Serve(kShare, velmo_test::Serving(content, kModTime));
         Download();
       },
       common::kStatusComplete},
  };
  for (const auto& [name, meanwhile, status] : cases) {
    SCOPED_TRACE(name);
    peer_.Reset();
    disk_.Reset();
    peer_.Serve(kShare, velmo_test::Serving(content, kModTime, {}, HostLostAfter1400()));
    Download();
    ASSERT_EQ(Last().Reason, common::kReasonHostGone);
    const int resumesBefore = resumes_.load();
    meanwhile();
    const size_t heads = Requests("HEAD");

    Hear(kHost);
    EXPECT_EQ(resumes_.load(), resumesBefore);
    EXPECT_EQ(Requests("HEAD"), heads);
    EXPECT_EQ(Last().Status, status);
  }
}

// The counting contract without an engine: a resume that the engine does not queue (its task
// still runs between attempts, or the share is not listed yet) is not counted and the row
// stays a candidate; three that it queued use up the row's resumes.
TEST(AutoResumeCount, OnlyResumesTheEngineQueuedAreCounted) {
  std::vector<uint8_t> answers;  // the status the engine answers each resume with, in order
  std::atomic<size_t> calls{0};
  AutoResumeOptions options;
  options.resume =
      [&](const common::DownLoadHistory& record) -> base::Result<common::DownLoadHistory> {
    const uint8_t status = answers.at(calls++);
    if (status == 0) return base::Error(base::ErrorKind::kNotFound, "not listed");
    common::DownLoadHistory answer = record;
    answer.Status = status;
    return answer;
  };
  AutoResume autoResume(options);
  TaskProgress failed;
  failed.DownLoadHistory = Record();
  failed.DownLoadHistory.HistoryId = 41;
  failed.DownLoadHistory.Status = common::kStatusFailed;
  failed.DownLoadHistory.Reason = common::kReasonHostGone;
  const auto hear = [&] {
    autoResume.HostHeard(kHost);
    autoResume.WaitIdle();
  };

  answers = {common::kStatusDownloading, 0, common::kStatusQueued, common::kStatusQueued,
             common::kStatusQueued};
  autoResume.Observe(failed);
  hear();  // still running: not counted
  hear();  // not listed: not counted
  hear();  // queued: the first resume
  EXPECT_EQ(calls.load(), 3u);
  hear();  // no candidate until the row fails again
  EXPECT_EQ(calls.load(), 3u);
  for (int i = 0; i < 3; ++i) {
    autoResume.Observe(failed);
    hear();
  }
  EXPECT_EQ(calls.load(), 5u);  // the second and third resumes; the last failure waits
  TaskProgress queued = failed;
  queued.DownLoadHistory.Status = common::kStatusQueued;
  autoResume.Observe(queued);
  autoResume.Observe(failed);
  hear();
  EXPECT_EQ(calls.load(), 5u);
}

}  // namespace
