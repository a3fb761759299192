// The page's download and history commands over a real store, the registry and an engine
// whose peer and disk are fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/app.h"
#include "app/download_commands.h"
#include "download_fakes.h"
#include "lanHttp/download/auto_resume.h"
#include "lanHttp/download/engine.h"
#include "platform/launch.h"
#include "raw_store.h"
#include "test_support.h"

namespace {

// Passed with the temporary folder to build the store; the restart test builds a second store from
// the same pair, so it reopens the same data.
constexpr const char* kKey = "Kq82#pLm!z7Rw0$tYb3&Nc5Hv";
// Served shares and pre-placed local files carry this same time, so a local copy counts as the
// version being served.
constexpr const char* kModTime = "2025-03-28 17:28:37 +0800 CST";

// Size 300 matches the 300 bytes each share serves in SetUp, and the title-and-size lookup for a
// share gone from its host depends on that.
common::Share MakeShare(int64_t id, const std::string& title, const std::string& ip) {
  common::Share share;
  share.ShareId = id;
  share.Title = title;
  share.LocalPath = "/srv/" + title;
  share.Ext = ".txt";
  share.Size = 300;
  share.Ip = ip;
  return share;
}

// A real store in a temporary folder, a registry with two hosts sharing one file each, and an
// engine over the fake peer and disk; the App and its DownloadCommands are built on top of these,
// so the engine must exist before the App takes its pointer.
class DownloadCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before anything can log, so messages written during setup are recorded too.
    platform::SetLogSink(log_);
    ASSERT_FALSE(store_.Open());
    state_.hostRegistry.SetHost({"peer-a", "10.0.0.2", {MakeShare(7, "report.txt", "10.0.0.2")}});
    state_.hostRegistry.SetHost({"peer-b", "10.0.0.3", {MakeShare(9, "same.txt", "10.0.0.3")}});
    state_.SetEventSink(&events_);
    // Each share is 300 copies of one letter, so a file's bytes show which share filled it.
    peer_.Serve(7, velmo_test::Serving(std::string(300, 'r'), kModTime));
    peer_.Serve(9, velmo_test::Serving(std::string(300, 's'), kModTime));

    lanHttp::download::EngineOptions options;
    options.client = &peer_;
    options.files = &disk_;
    options.history = &store_;
    // Engine events go through the process state, whose sink is events_, so tests read every event
    // from events_.
    options.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
      state_.Emit(name, payload);
    };
    options.routineLimit = [] { return uint16_t{3}; };
    // A short interval between watcher sweeps keeps WaitIdle quick.
    options.watchInterval = std::chrono::milliseconds(20);
    engine_ = std::make_unique<lanHttp::download::DownloadEngine>(options);

    app::AppOptions appOptions;
    appOptions.RunPath = dir_.path();
    appOptions.downloadEngine = engine_.get();
    // The first save dialog proposes this folder plus the share's title, as the first proposal in
    // each test shows.
    appOptions.downloadsFolder = [] { return std::string("/home/u/Downloads"); };
    // Kept so a later test can build a second App with the same options after reopening the store.
    appOptions_ = appOptions;
    app_ = std::make_unique<app::App>(appOptions, state_, store_, dialogs_);
    // The add-share dialog's folder, which downloads leave alone.
    app_->SetLastShareFolder("/home/u/Shares");
    commands_ = std::make_unique<app::DownloadCommands>(*app_);
  }
  void TearDown() override {
    // The engine is ended while the log sink is still set, so anything it logs while stopping is
    // still caught.
    engine_.reset();
    platform::SetLogSink(nullptr);
  }

  // A row as the page holds it for a share it has not downloaded yet.
  common::DownLoadHistory PageRow(int64_t shareId, const std::string& title) {
    common::DownLoadHistory row;
    row.Title = title;
    row.Share = MakeShare(shareId, title, "10.0.0.2");
    row.Size = 300;
    return row;
  }

  // Writes straight to the store with Finish equal to Size; a ShareId of 0 puts the row under list
  // kind 0 rather than 1, and the ASSERT leaves only this helper.
  void AddHistoryRow(int64_t id, int64_t shareId, const std::string& path, int status) {
    common::DownLoadHistory row;
    row.HistoryId = id;
    row.Share.ShareId = shareId;
    row.Title = "f.txt";
    row.LocalPath = path;
    row.Ip = "10.0.0.2";
    row.Ext = ".txt";
    row.Size = 300;
    row.Finish = 300;
    row.Status = static_cast<uint8_t>(status);
    row.CreateTime = row.UpdateTime = *common::DateTime::FromStoreText("2026-01-01 10:00:00");
    ASSERT_FALSE(store_.AddHistory(row));
  }

  std::vector<common::DownLoadHistory> Rows(uint8_t kind) {
    // Kind 1 lists rows that name a share and kind 0 lists rows that do not (two and one rows in
    // HistoryListDeleteAndMissingFiles), capped at 100 rows from offset 0.
    return store_.QueryDownloadHistoryList("", {}, kind, 100, 0).DownLoadHistory;
  }

  // Declared first so the folder exists before store_ is built from its path; members are built in
  // declaration order.
  velmo_test::TempDir dir_;
  app::AppOptions appOptions_;
  std::shared_ptr<velmo_test::RecordingLog> log_ = std::make_shared<velmo_test::RecordingLog>();
  sqlite::Store store_{velmo_test::TestStoreOptions(dir_.path(), kKey)};
  common::ProcessState state_;
  velmo_test::ScriptedDialogs dialogs_;
  velmo_test::RecordingEvents events_;
  velmo_test::FakePeer peer_;
  velmo_test::FakeDisk disk_;
  // Declared after the peer, disk and store it points at, so it is destroyed before them.
  std::unique_ptr<lanHttp::download::DownloadEngine> engine_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<app::DownloadCommands> commands_;
};

// The disk check on the second path shows a file already bearing the share's name is left as it
// was.
TEST_F(DownloadCommandsTest, StartSavesUnderThePathChosenInTheDialogAndTouchesNothingElse) {
  // The file named like the share is what the user typed another name to keep.
  disk_.Put("/home/u/Pictures/report.txt", {"keep me", kModTime});
  dialogs_.QueueSave("/home/u/Pictures/whatever-the-user-typed.bin");
  auto result = commands_->DownLoad(PageRow(7, "report.txt"), "10.0.0.2", "start");
  ASSERT_TRUE(result.ok()) << result.error().text();
  // Exactly one dialog was shown, proposing the downloads folder plus the share's title from the
  // registry.
  EXPECT_EQ(dialogs_.Proposals(), std::vector<std::string>{"/home/u/Downloads/report.txt"});
  const common::DownLoadHistory& record = result.value();
  EXPECT_NE(record.HistoryId, 0);
  EXPECT_EQ(record.Status, common::kStatusQueued);
  EXPECT_EQ(record.LocalPath, "/home/u/Pictures/whatever-the-user-typed.bin");
  EXPECT_EQ(record.Title, "report.txt");
  EXPECT_EQ(record.Ext, ".txt");
  EXPECT_EQ(record.Size, 300);
  EXPECT_EQ(record.Ip, "10.0.0.2");
  engine_->WaitIdle();
  EXPECT_EQ(disk_.Get(record.LocalPath)->bytes, std::string(300, 'r'));
  EXPECT_EQ(disk_.Get("/home/u/Pictures/report.txt")->bytes, "keep me");
  auto rows = Rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].HistoryId, record.HistoryId);
  EXPECT_EQ(rows[0].Status, common::kStatusComplete);
  EXPECT_EQ(rows[0].Finish, 300);
  EXPECT_EQ(rows[0].LocalPath, record.LocalPath);
}

TEST_F(DownloadCommandsTest, AHostileShareTitleNeverLeavesTheProposedFolder) {
  // The hostile title is set on the registry's copy of the share, not on the page row; with no
  // answer queued each dialog is canceled, but its proposal is still recorded.
  for (const std::string title : {"../../.bashrc", "a/b", ""}) {
    SCOPED_TRACE(title);
    common::HostData host = state_.hostRegistry.GetHost("10.0.0.2").value();
    host.Share[0].Title = title;
    state_.hostRegistry.SetHost(std::move(host));
    auto result = commands_->DownLoad(PageRow(7, "report.txt"), "10.0.0.2", "start");
    EXPECT_EQ(result.error().text(), "dialog canceled");
    const std::string proposed = dialogs_.Proposals().back();
    EXPECT_EQ(proposed.rfind("/home/u/Downloads/", 0), 0u) << proposed;
    // 18 is the length of "/home/u/Downloads/", so no slash may follow the folder part.
    EXPECT_EQ(proposed.find('/', 18), std::string::npos) << proposed;
    EXPECT_EQ(proposed.find(".."), std::string::npos) << proposed;
  }
}

TEST_F(DownloadCommandsTest, TheNextDialogOpensInTheFolderChosenLastAlsoAfterARestart) {
  // A real folder on disk, unlike the fake disk's paths.
  const std::string pictures = dir_.path() + "/Pictures";
  std::filesystem::create_directories(pictures);
  dialogs_.QueueSave(pictures + "/report.txt");
  ASSERT_TRUE(commands_->DownLoad(PageRow(7, "report.txt"), "10.0.0.2", "start").ok());
  engine_->WaitIdle();
  // The second dialog is closed; the choice of the first one still counts.
  EXPECT_FALSE(commands_->DownLoad(PageRow(9, "same.txt"), "10.0.0.3", "start").ok());
  EXPECT_FALSE(commands_->DownLoad(PageRow(9, "same.txt"), "10.0.0.3", "start").ok());
  EXPECT_EQ(dialogs_.Proposals(),
            (std::vector<std::string>{"/home/u/Downloads/report.txt", pictures + "/same.txt",
                                      pictures + "/same.txt"}));

  // Opened on the same folder and key while the first store is still open; the restarted App
  // proposes the folder remembered from before.
  sqlite::Store reopened(velmo_test::TestStoreOptions(dir_.path(), kKey));
  ASSERT_FALSE(reopened.Open());
  app::App restarted(appOptions_, state_, reopened, dialogs_);
  EXPECT_FALSE(app::DownloadCommands(restarted)
                   .DownLoad(PageRow(7, "report.txt"), "10.0.0.2", "start")
                   .ok());
  EXPECT_EQ(dialogs_.Proposals().back(), pictures + "/report.txt");
}

// OpenFile resets a row whose file is gone; downloading it again must not lose its name.
TEST_F(DownloadCommandsTest, AHistoryRowWithoutTitleTakesTheSharesTitle) {
  // Status 0, as OpenFile leaves a row whose file is gone; the page row reuses HistoryId 77, so no
  // second row is added.
  AddHistoryRow(77, 7, "/home/u/Downloads/report.txt", 0);
  auto row = PageRow(7, "");
  row.HistoryId = 77;
  dialogs_.QueueSave("/home/u/Downloads/report.txt");
  auto result = commands_->DownLoad(row, "10.0.0.2", "start");
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value().HistoryId, 77);
  EXPECT_EQ(result.value().Title, "report.txt");
  engine_->WaitIdle();
  auto rows = Rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Title, "report.txt");
  EXPECT_EQ(rows[0].Status, common::kStatusComplete);
}

TEST_F(DownloadCommandsTest, ContinueKeepsThePathAndShowsNoDialog) {
  // 100 bytes on disk with Finish 100 and status 4: the request asks from byte 99, repeating the
  // last byte present, and the file grows to 300.
  disk_.Put("/home/u/Downloads/report.txt", {std::string(100, 'r'), kModTime});
  auto row = PageRow(7, "report.txt");
  row.HistoryId = 77;
  row.LocalPath = "/home/u/Downloads/report.txt";
  row.Finish = 100;
  AddHistoryRow(77, 7, row.LocalPath, 4);
  auto result = commands_->DownLoad(row, "10.0.0.2", "continue");  // no dialog queued
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value().HistoryId, 77);
  EXPECT_EQ(result.value().LocalPath, "/home/u/Downloads/report.txt");
  engine_->WaitIdle();
  EXPECT_EQ(peer_.Requests("POST", 7).at(0).headers.at("Range"), "bytes=99-");
  EXPECT_EQ(disk_.Get(row.LocalPath)->bytes, std::string(300, 'r'));
}

TEST_F(DownloadCommandsTest, DownLoadToNeedsNoDialogAndResumesAPartialCopy) {
  // The target is the folder plus the registry's title for share 7, which differs from the row's
  // hostile share title.
  const std::string target = dir_.path() + "/report.txt";
  disk_.Put(target, {std::string(100, 'r'), kModTime});
  auto row = PageRow(7, "report.txt");
  row.Share.Title = "../../report.txt";  // the page's copy of the title is not used
  auto result = commands_->DownLoadTo(row, "10.0.0.2", dir_.path());  // no dialog queued
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value().LocalPath, target);
  engine_->WaitIdle();
  EXPECT_EQ(peer_.Requests("POST", 7).at(0).headers.at("Range"), "bytes=99-");
  EXPECT_EQ(disk_.Get(target)->bytes, std::string(300, 'r'));
  EXPECT_EQ(Rows(1).at(0).Status, common::kStatusComplete);
}

TEST_F(DownloadCommandsTest, DownLoadToRefusesAFolderItCannotUse) {
  const std::string file = dir_.path() + "/plain-file";
  std::ofstream(file) << "x";
  // Counts the folder's entries before and after, so any file left by the folder probe would show.
  const auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(dir_.path()), {});
  };
  const auto entriesBefore = entries();
  const struct {
    std::string folder;
    const char* error;
  } cases[] = {
      {"", "not an absolute folder: "},
      {"relative/folder", "not an absolute folder: relative/folder"},
      {dir_.path() + "/absent", "not a folder: "},
      {file, "not a folder: "},
  };
  // Matched by prefix: the two "not a folder" cases carry the path after it, while an empty folder
  // gives the bare prefix.
  for (const auto& [folder, error] : cases) {
    SCOPED_TRACE(folder);
    auto result = commands_->DownLoadTo(PageRow(7, "report.txt"), "10.0.0.2", folder);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text().rfind(error, 0), 0u) << result.error().text();
    EXPECT_EQ(result.error().kind(), base::ErrorKind::kInvalid);
  }
  // A valid folder with an unknown share fails on the share instead, and as not-found rather than
  // invalid.
  auto gone = commands_->DownLoadTo(PageRow(5, "gone.txt"), "10.0.0.2", dir_.path());
  EXPECT_EQ(gone.error().text(), "共享文件：gone.txt已移除共享或共享文件已到期，无法下载。");
  EXPECT_EQ(gone.error().kind(), base::ErrorKind::kNotFound);
  engine_->WaitIdle();
  EXPECT_TRUE(events_.Events().empty());
  EXPECT_TRUE(Rows(1).empty());
  // The probe that checks the folder leaves nothing behind.
  EXPECT_EQ(entries(), entriesBefore);
}

// Neither failure may add a row or send an event.
TEST_F(DownloadCommandsTest, FailuresQueueNothing) {
  auto gone = PageRow(5, "gone.txt");
  auto result = commands_->DownLoad(gone, "10.0.0.2", "start");
  EXPECT_EQ(result.error().text(), "共享文件：gone.txt已移除共享或共享文件已到期，无法下载。");
  EXPECT_EQ(result.error().kind(), base::ErrorKind::kNotFound);
  result = commands_->DownLoad(PageRow(7, "report.txt"), "10.0.0.2", "start");  // no answer
  EXPECT_EQ(result.error().text(), "dialog canceled");
  EXPECT_EQ(result.error().kind(), base::ErrorKind::kCanceled);
  engine_->WaitIdle();
  EXPECT_TRUE(events_.Events().empty());
  EXPECT_TRUE(Rows(1).empty());
}

TEST_F(DownloadCommandsTest, AShareGoneFromItsHostIsFoundByTitleAndSizeElsewhere) {
  auto row = PageRow(5, "same.txt");
  dialogs_.QueueSave("/home/u/Downloads/same.txt");
  auto result = commands_->DownLoad(row, "10.0.0.2", "start");
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value().Share.ShareId, 9);
  EXPECT_EQ(result.value().Ip, "10.0.0.3");
  engine_->WaitIdle();
}

TEST_F(DownloadCommandsTest, HistoryListDeleteAndMissingFiles) {
  // Rows 1 and 2 name share 7 and row 3 names none, giving the totals of 2 and 1.
  AddHistoryRow(1, 7, "/nowhere/a.txt", 2);
  AddHistoryRow(2, 7, dir_.path() + "/kivra_share.dll", 2);  // a file that exists
  AddHistoryRow(3, 0, "/nowhere/upload.txt", 2);
  EXPECT_EQ(commands_->GetHistoryList("", {}, 1, 10, 0).Total, 2);
  EXPECT_EQ(commands_->GetHistoryList("", {}, 0, 10, 0).Total, 1);

  // A missing file resets its row to status 0 and Finish 0; row 2, whose file exists, keeps status
  // 2 and Finish 300.
  EXPECT_EQ(commands_->OpenFile(1, "/nowhere/a.txt").text(), "本地文件已被删除，请重新下载。");
  EXPECT_EQ(commands_->OpenDir(1, "/nowhere/a.txt").text(), "本地文件已被删除，请重新下载。");
  for (const auto& row : Rows(1)) {
    EXPECT_EQ(row.Status, row.HistoryId == 1 ? 0 : 2) << row.HistoryId;
    EXPECT_EQ(row.Finish, row.HistoryId == 1 ? 0 : 300) << row.HistoryId;
  }

  // An id that is not a number, or one too large for int64, makes the whole call fail and delete
  // nothing, so two rows remain; an empty list is not an error.
  EXPECT_TRUE(commands_->DelHistory({"1", "x"}));
  EXPECT_TRUE(commands_->DelHistory({"1", "99999999999999999999"}));
  EXPECT_EQ(Rows(1).size(), 2u);
  EXPECT_FALSE(commands_->DelHistory({}));
  EXPECT_FALSE(commands_->DelHistory({"1", "3"}));
  EXPECT_EQ(Rows(1).size(), 1u);
  EXPECT_TRUE(Rows(0).empty());
}

// A download that continues by itself takes only its own host's share (never a file of the
// same title and size elsewhere) and resumes the partial file it left.
TEST_F(DownloadCommandsTest, AResumeByItselfContinuesFromTheSameHostOnly) {
  // Share 5 is not on the row's host; a resume by itself does not take share 9 elsewhere, so it
  // fails as not-found.
  common::DownLoadHistory elsewhere = PageRow(5, "same.txt");
  elsewhere.HistoryId = 76;
  elsewhere.LocalPath = "/home/u/Downloads/same.txt";
  auto refused = commands_->ResumeByItself(elsewhere);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kNotFound);

  common::DownLoadHistory row = PageRow(7, "report.txt");
  row.HistoryId = 77;
  row.LocalPath = "/home/u/Downloads/report.txt";
  row.Status = common::kStatusFailed;
  AddHistoryRow(77, 7, row.LocalPath, common::kStatusFailed);
  disk_.Put(row.LocalPath, {std::string(100, 'r'), kModTime});
  // The note gives size 300 and the served time, which lets the 100-byte partial be appended to
  // from byte 99.
  disk_.PutNote(row.LocalPath, "velmo-part 1\n300\n" + std::string(kModTime));
  auto resumed = commands_->ResumeByItself(row);
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  EXPECT_EQ(resumed.value().Status, common::kStatusQueued);
  EXPECT_EQ(resumed.value().HistoryId, 77);
  engine_->WaitIdle();
  const auto posts = peer_.Requests("POST", 7);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.at("Range"), "bytes=99-");
  EXPECT_EQ(disk_.Get(row.LocalPath)->bytes, std::string(300, 'r'));
  EXPECT_EQ(Rows(1).front().Status, common::kStatusComplete);
}

// A deleted row is never resumed afterwards.
TEST_F(DownloadCommandsTest, DeletedRowsAreNotResumedByThemselves) {
  std::vector<int64_t> resumed;
  lanHttp::download::AutoResumeOptions resumeOptions;
  // The resume hook records each id it is handed and returns the row as queued, without starting
  // any transfer.
  resumeOptions.resume = [&](const common::DownLoadHistory& record) {
    resumed.push_back(record.HistoryId);
    common::DownLoadHistory queued = record;
    queued.Status = common::kStatusQueued;
    return base::Result<common::DownLoadHistory>(queued);
  };
  lanHttp::download::AutoResume autoResume(resumeOptions);
  app::AppOptions options = appOptions_;
  options.autoResume = &autoResume;
  app::App app(options, state_, store_, dialogs_);
  app::DownloadCommands commands(app);
  for (int64_t id : {77, 78}) {
    AddHistoryRow(id, 7, "/home/u/Downloads/f" + std::to_string(id), common::kStatusFailed);
    lanHttp::download::TaskProgress failed;
    // Copies a stored row, then sets this id, the host's address and the host-gone reason that
    // ties the row to that host.
    failed.DownLoadHistory = Rows(1).front();
    failed.DownLoadHistory.HistoryId = id;
    failed.DownLoadHistory.Share.Ip = "10.0.0.2";
    failed.DownLoadHistory.Reason = common::kReasonHostGone;
    autoResume.Observe(failed);
  }
  // Row 77 is deleted while its host is still unheard; when the host is heard, only 78 is handed
  // to the resume hook.
  EXPECT_FALSE(commands.DelHistory({"77"}));
  autoResume.HostHeard("10.0.0.2");
  autoResume.WaitIdle();
  EXPECT_EQ(resumed, std::vector<int64_t>{78});
}

// Without any opener the open commands say what they could not open and why, with the kind
// and message code of the opener's failure; the row keeps its state.
TEST_F(DownloadCommandsTest, OpenCommandsWithoutAnOpenerSayWhatFailedAndWhy) {
  const std::string file = dir_.path() + "/kivra_share.dll";  // a file that exists
  AddHistoryRow(2, 7, file, 2);
  velmo_test::TempDir emptyBin;
  const char* path = std::getenv("PATH");
  const std::string savedPath = path != nullptr ? path : "";
  ::setenv("PATH", emptyBin.path().c_str(), 1);
  const base::Error openFile = commands_->OpenFile(2, file);
  const base::Error openDir = commands_->OpenDir(2, file);
  ::setenv("PATH", savedPath.c_str(), 1);

  EXPECT_EQ(openFile.text(), "无法打开文件 " + file + "：" + platform::kNoOpener);
  // OpenDir names the file's folder, not the file itself.
  EXPECT_EQ(openDir.text(), "无法打开文件夹 " + dir_.path() + "：" + platform::kNoOpener);
  for (const base::Error& error : {openFile, openDir}) {
    EXPECT_EQ(error.kind(), base::ErrorKind::kUnavailable);
    EXPECT_EQ(error.code(), "no_opener");
  }
  EXPECT_EQ(Rows(1).front().Status, 2);
}

TEST_F(DownloadCommandsTest, StopOfAShareWithoutATaskReturnsAtOnce) {
  // Share 12345 has no task, so the stop returns no error at once.
  EXPECT_FALSE(commands_->DownLoadTaskStop(12345));
}

TEST(DownloadLaunch, FileUrisCarryNoQuoteSpaceOrBackslash) {
  // Space, quote, ampersand, double quote and backslash are percent-encoded and slashes are kept;
  // a non-ASCII character becomes one escape per byte of its UTF-8 form.
  EXPECT_EQ(platform::FileUri("/home/u/a b/it's & \"x\"\\.txt"),
            "file:///home/u/a%20b/it%27s%20%26%20%22x%22%5C.txt");
  EXPECT_EQ(platform::FileUri("/d/报.txt"), "file:///d/%E6%8A%A5.txt");
}

}  // namespace
