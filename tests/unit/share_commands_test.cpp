/*
 * Tests the listing and sharing side of the app against a real encrypted store. Each suite opens
 * that store once and empties its tables before each test. SharePage cuts a list of shares into
 * pages and pairs each share with its latest download row. LowerExt and KeepListedExts fold and
 * filter extensions. ShareCommands adds shares through a scripted dialog or a path list, deletes
 * them, sets expiries, and lists and searches one host's shares. Each command keeps the host
 * registry in ProcessState, the share table, the recording announcer and the LocalShareCount
 * events in agreement. FolderShares keeps the shares of a shared folder matched to its files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/folder_shares.h"
#include "app/share_commands.h"
#include "app/share_page.h"
#include "common/limits.h"
#include "common/peer_view.h"
#include "common/records_json.h"
#include "lanNet/announcer.h"
#include "raw_store.h"
#include "sqlite/store.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Key for the stores these suites open.
constexpr const char* kKey = "Vt4!qP9#mZ2$wL7&xR5*kN3";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

common::Share MakeShare(int64_t id, std::string title, std::string ext = ".txt") {
  common::Share share;
  share.ShareId = id;
  share.Title = std::move(title);
  share.LocalPath = "/srv/" + share.Title;
  share.Ext = std::move(ext);
  share.Size = 100 + id;
  share.Ip = "10.0.0.9";
  return share;
}

// Share ids of a page in the page's own order, for comparing against expected lists.
std::vector<int64_t> ShareIds(const common::DownLoadHistoryList& page) {
  std::vector<int64_t> ids;
  for (const auto& record : page.DownLoadHistory) ids.push_back(record.Share.ShareId);
  return ids;
}

// Ids from first to last, both included; empty when first is greater than last.
std::vector<int64_t> IdRange(int64_t first, int64_t last) {
  std::vector<int64_t> ids;
  for (int64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// One opened store in a folder of its own, kept for a whole suite: opening an encrypted file
// costs a key derivation.
struct SuiteStore {
  // dir is declared before store so its path exists when store is built from it during member
  // initialisation.
  velmo_test::TempDir dir;
  sqlite::Store store{velmo_test::TestStoreOptions(dir.path(), kKey)};
  std::unique_ptr<velmo_test::RawStore> raw;

  // A connection of the tests' own, for emptying or dropping tables; made once the store has
  // made its file.
  velmo_test::RawStore& Raw() {
    // Made on first use. That happens only after SetUpTestSuite has opened the store, so the file
    // the raw connection opens already exists.
    if (!raw) raw = std::make_unique<velmo_test::RawStore>(store.Path(), kKey);
    return *raw;
  }
};

// One store for the suite: opening an encrypted file costs a key derivation, and the paging
// tests only read it. Each test starts from an empty history.
class SharePageTest : public ::testing::Test {
 protected:
  // The store is opened once and kept in a static for every test of the suite; an open failure
  // stops the suite at setup.
  static void SetUpTestSuite() {
    suite_ = std::make_unique<SuiteStore>();
    ASSERT_FALSE(suite_->store.Open());
  }
  static void TearDownTestSuite() { suite_.reset(); }
  // Run returns an error value that is false on success; each test starts with no download rows.
  void SetUp() override { ASSERT_FALSE(suite_->Raw().Run("delete from download_history")); }

  // One download_history row to add; status is the raw number that AddDownload narrows to uint8_t.
  struct Download {
    int64_t historyId;
    int64_t shareId;
    std::string title;
    int64_t finish;
    int status;
    std::string updateTime;
    std::string reason = "";
  };
  static void AddDownload(const Download& d) {
    common::DownLoadHistory row;
    row.HistoryId = d.historyId;
    row.Share.ShareId = d.shareId;
    row.Title = d.title;
    row.LocalPath = "/down/" + d.title;
    row.Ip = "10.0.0.9";
    row.Ext = ".bin";
    row.Size = 500;
    row.Finish = d.finish;
    row.Status = static_cast<uint8_t>(d.status);
    // Every row gets the same creation time. UpdateTime comes from the case and decides which row
    // counts as latest.
    row.CreateTime = *common::DateTime::FromStoreText("2026-03-01 08:00:00");
    row.UpdateTime = *common::DateTime::FromStoreText(d.updateTime);
    row.Reason = d.reason;
    ASSERT_FALSE(suite_->store.AddHistory(row));
  }

  // Shares with ids 1..count titled "f<id>", in id order.
  static std::vector<common::Share> Numbered(int64_t count) {
    std::vector<common::Share> shares;
    for (int64_t id = 1; id <= count; ++id)
      shares.push_back(MakeShare(id, "f" + std::to_string(id)));
    return shares;
  }

  static inline std::unique_ptr<SuiteStore> suite_;
};

TEST_F(SharePageTest, PagesAreCutAtTheEndAndOddRequestsGiveEmptyPages) {
  const auto shares = Numbered(20);
  // A page starts at size * index and holds up to size shares. {7, 2} starts at offset 14 and is
  // cut at the end, giving ids 15..20. Zero or negative sizes and negative indexes give empty
  // pages. Products past the list, such as {1, kMax}, give empty pages, as does the product of
  // {min, -1}, which int64 cannot hold.
  const struct {
    int64_t size;
    int64_t index;
    std::vector<int64_t> ids;
  } cases[] = {
      {15, 0, IdRange(1, 15)},
      {15, 1, IdRange(16, 20)},
      {15, 2, {}},
      {7, 2, IdRange(15, 20)},
      {20, 0, IdRange(1, 20)},
      {20, 1, {}},
      {1, 19, {20}},
      {1, 20, {}},
      {0, 0, {}},
      {-15, 0, {}},
      {-1, -1, {}},
      {15, -1, {}},
      {kMax, 0, IdRange(1, 20)},
      {kMax, 1, {}},
      {1, kMax, {}},
      {kMax / 2, 2, {}},
      {std::numeric_limits<int64_t>::min(), -1, {}},
  };
  for (const auto& [size, index, ids] : cases) {
    const auto page = app::SharePage(shares, size, index, suite_->store);
    EXPECT_THAT(ShareIds(page), ElementsAreArray(ids)) << size << " " << index;
    // Total is the whole list's length, 20, for every request, including the empty pages.
    EXPECT_EQ(page.Total, 20) << size << " " << index;
  }
}

TEST_F(SharePageTest, EmptyListGivesEmptyPageWithoutTotal) {
  // An empty list gives both no records and a Total of 0.
  const auto page = app::SharePage({}, 15, 0, suite_->store);
  EXPECT_THAT(page.DownLoadHistory, IsEmpty());
  EXPECT_EQ(page.Total, 0);
}

TEST_F(SharePageTest, RecordsCarryTheLatestDownloadOfTheirShare) {
  // Row 903 has the highest id of share 2's rows, but its update time is the oldest. The record is
  // expected to carry 902, whose update time is the latest, so the newest row is chosen by update
  // time rather than by id. Share 99 is not in the listed shares, and its row must not appear.
  AddDownload({901, 2, "old-name", 10, 5, "2026-03-01 09:00:00"});
  AddDownload({902, 2, "new-name", 250, 3, "2026-03-02 09:00:00"});
  AddDownload({903, 2, "older-name", 20, 4, "2026-02-01 09:00:00"});
  AddDownload({904, 3, "done", 500, 2, "2026-03-01 10:00:00"});
  AddDownload({905, 99, "other share", 1, 1, "2026-03-05 10:00:00"});
  AddDownload({906, 4, "failed", 100, 5, "2026-03-01 10:00:00", "diskFull"});

  const auto page = app::SharePage(Numbered(4), 15, 0, suite_->store);
  ASSERT_EQ(page.DownLoadHistory.size(), 4u);

  // A share with no download row still gets a record: HistoryId 0, kStatusNone, no title and no
  // update time, with its own Share filled in.
  const auto& never = page.DownLoadHistory[0];
  EXPECT_EQ(never.HistoryId, 0);
  EXPECT_EQ(never.Status, common::kStatusNone);
  EXPECT_EQ(never.Title, "");
  EXPECT_TRUE(never.UpdateTime.empty());
  EXPECT_EQ(never.Share.Title, "f1");

  // Every download field comes from row 902. The Share inside keeps the listed share's own values,
  // such as title f2 and size 102.
  const auto& twice = page.DownLoadHistory[1];
  EXPECT_EQ(twice.HistoryId, 902);
  EXPECT_EQ(twice.Title, "new-name");
  EXPECT_EQ(twice.LocalPath, "/down/new-name");
  EXPECT_EQ(twice.Ext, ".bin");
  EXPECT_EQ(twice.Size, 500);
  EXPECT_EQ(twice.Finish, 250);
  EXPECT_EQ(twice.Status, common::kStatusDownloading);
  EXPECT_EQ(twice.CreateTime.ToStoreText(), "2026-03-01 08:00:00");
  EXPECT_EQ(twice.UpdateTime.ToStoreText(), "2026-03-02 09:00:00");
  // The record's address is not taken from the history row; the share keeps its own.
  EXPECT_EQ(twice.Ip, "");
  EXPECT_EQ(twice.Share.ShareId, 2);
  EXPECT_EQ(twice.Share.Title, "f2");
  EXPECT_EQ(twice.Share.Ip, "10.0.0.9");
  EXPECT_EQ(twice.Share.Size, 102);

  EXPECT_EQ(page.DownLoadHistory[2].HistoryId, 904);
  EXPECT_EQ(page.DownLoadHistory[2].Status, common::kStatusComplete);
  EXPECT_EQ(page.DownLoadHistory[2].Reason, "");
  // A failed download's row says why on the host's page too.
  EXPECT_EQ(page.DownLoadHistory[3].HistoryId, 906);
  EXPECT_EQ(page.DownLoadHistory[3].Reason, "diskFull");
}

TEST_F(SharePageTest, SameShareIdOnTwoHostsGetsTheSameDownloadState) {
  // Only share id 7 is stored; two hosts list a share with that id.
  AddDownload({910, 7, "x", 1, 4, "2026-03-01 09:00:00"});
  auto first = MakeShare(7, "a");
  auto second = MakeShare(7, "b");
  second.Ip = "10.0.0.10";
  // Rows are matched by ShareId alone, so both hosts' entries get row 910, while each keeps its
  // own address in Share.Ip.
  const auto page = app::SharePage({first, second}, 10, 0, suite_->store);
  ASSERT_EQ(page.DownLoadHistory.size(), 2u);
  EXPECT_EQ(page.DownLoadHistory[0].HistoryId, 910);
  EXPECT_EQ(page.DownLoadHistory[1].HistoryId, 910);
  EXPECT_EQ(page.DownLoadHistory[1].Share.Ip, "10.0.0.10");
}

TEST(ShareExtTest, LowerExtFoldsLettersOfAnyScript) {
  // Letters outside ASCII are folded too (Ä to ä, Σ to σ). Characters without case, as in the last
  // case, are left as they are.
  const std::array<std::pair<std::string, std::string>, 6> cases{{
      {".TXT", ".txt"},
      {".Tar.GZ", ".tar.gz"},
      {"", ""},
      {".ÄÖ", ".äö"},
      {".ΣΑ", ".σα"},
      {".日本", ".日本"},
  }};
  for (const auto& [ext, lower] : cases) EXPECT_EQ(app::LowerExt(ext), lower) << ext;
}

TEST(ShareExtTest, FilterComparesWholeLowerCasedExtensions) {
  // Each share's extension is lower-cased before an exact comparison, so .txt, .TXT and .Txt (ids
  // 1, 2, 6) match ".txt" but .txt2 and .tx do not.
  const std::vector<common::Share> shares{
      MakeShare(1, "a.txt", ".txt"), MakeShare(2, "b.TXT", ".TXT"), MakeShare(3, "c.txt2", ".txt2"),
      MakeShare(4, "d", ""),         MakeShare(5, "e.tx", ".tx"),   MakeShare(6, "f.Txt", ".Txt"),
      MakeShare(7, "g.md", ".md")};
  const struct {
    std::vector<std::string> exts;
    std::vector<int64_t> ids;
  } cases[] = {
      {{".txt"}, {1, 2, 6}}, {{".md", ".txt"}, {1, 2, 6, 7}},
      {{".TXT"}, {}},  // the listed extensions are not folded
      {{""}, {4}},           {{}, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& [exts, ids] : cases) {
    std::vector<int64_t> kept;
    for (const auto& share : app::KeepListedExts(shares, exts)) kept.push_back(share.ShareId);
    EXPECT_THAT(kept, ElementsAreArray(ids)) << ::testing::PrintToString(exts);
  }
}

// Records what the commands tell the group; DelShare can be made to fail.
class RecordingAnnouncer : public lanNet::Announcer {
 public:
  base::Error JoinGroup() override {
    ++joins_;
    return {};
  }
  void RepeatJoin() override { ++repeats_; }
  base::Error LeaveGroup() override { return {}; }
  // Records the share, then returns whatever error text FailNewShare set.
  base::Error NewShare(const common::Share& share) override {
    std::lock_guard lock(mutex_);
    added_.push_back(share);
    return base::Error(newShareError_);
  }
  base::Error DelShare(int64_t shareId) override {
    std::lock_guard lock(mutex_);
    removed_.push_back(shareId);
    return base::Error(delShareError_);
  }
  base::Error EditHostName(std::string_view) override { return {}; }

  void FailNewShare(std::string text) { newShareError_ = std::move(text); }
  void FailDelShare(std::string text) { delShareError_ = std::move(text); }
  std::vector<common::Share> Added() const {
    std::lock_guard lock(mutex_);
    return added_;
  }
  std::vector<int64_t> Removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
  }
  int Joins() const { return joins_; }
  int Repeats() const { return repeats_; }

 private:
  mutable std::mutex mutex_;  // guards added_ and removed_
  std::vector<common::Share> added_;
  std::vector<int64_t> removed_;
  std::atomic<int> joins_{0}, repeats_{0};
  std::string newShareError_;  // set before the commands run
  std::string delShareError_;
};

// kNow is the fixed clock reading in seconds since the epoch, so expiries can be checked as exact
// sums.
constexpr const char* kOwnIp = "10.1.2.3";
constexpr int64_t kNow = 1'765'000'000;

// One peer with its own entry installed (as Init leaves it), a real store, scripted dialogs, a
// recording announcer and event sink, and a stopped clock.
class ShareCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = std::make_unique<SuiteStore>();
    ASSERT_FALSE(suite_->store.Open());
  }
  static void TearDownTestSuite() { suite_.reset(); }

  // Each test starts with empty share, download and settings tables. The host address and event
  // sink are set on the state, and the own host entry is installed with no shares. The App then
  // gets the recording announcer and a clock stopped at kNow, and ShareCommands works through that
  // App.
  void SetUp() override {
    platform::SetLogSink(log_);
    for (const char* table : {"share", "download_history", "settings"})
      ASSERT_FALSE(suite_->Raw().Run(std::string("delete from ") + table));
    state_.SetHostIp(kOwnIp);
    state_.SetEventSink(&events_);
    InstallHost(kOwnIp, {});
    app::AppOptions options;
    options.RunPath = suite_->dir.path();
    options.announcer = &announcer_;
    options.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    app_ = std::make_unique<app::App>(options, state_, suite_->store, dialogs_);
    commands_ = std::make_unique<app::ShareCommands>(*app_);
  }
  void TearDown() override {
    platform::SetLogSink(nullptr);
    // A test may have dropped the table to make writes fail.
    ASSERT_FALSE(suite_->Raw().Run(
        "create table if not exists share (share_id INTEGER PRIMARY KEY UNIQUE NOT NULL, title "
        "VARCHAR (200), local_path VARCHAR (1000), ext VARCHAR (32), size INTEGER (20) DEFAULT "
        "0, expire_time INTEGER (20) NOT NULL DEFAULT 0, create_time DATETIME NOT NULL DEFAULT "
        "CURRENT_TIMESTAMP, update_time DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)"));
  }

  void InstallHost(const std::string& ip, std::vector<common::Share> shares) {
    // Replaces the host entry for ip, including its whole share list.
    state_.hostRegistry.SetHost({"host " + ip, ip, std::move(shares)});
  }
  // Deletes each host the snapshot lists, own entry included, leaving the registry with no hosts.
  void ForgetEveryHost() {
    for (const auto& [ip, host] : state_.hostRegistry.Snapshot()) state_.hostRegistry.DelHost(ip);
  }
  // The registry's shares for ip, or an empty list when no host has that address.
  std::vector<common::Share> Shares(const std::string& ip = kOwnIp) {
    auto hosts = state_.hostRegistry.Snapshot();
    auto it = hosts.find(ip);
    return it == hosts.end() ? std::vector<common::Share>{} : it->second.Share;
  }
  // A share known to the registry and the store, as Init would have loaded it.
  common::Share Existing(int64_t id, const std::string& title, int64_t expiry = 0) {
    // The registry copy has no timestamps; only the row written to the store gets the fixed
    // creation and update time.
    common::Share share = MakeShare(id, title);
    share.Ip = kOwnIp;
    share.ExpireTime = expiry;
    common::Share row = share;
    row.CreateTime = row.UpdateTime = *common::DateTime::FromStoreText("2026-01-01 10:00:00");
    EXPECT_FALSE(suite_->store.AddShare(row));
    return share;
  }
  // Writes bytes copies of 'x' under files_, so the share's size equals bytes. Parent folders are
  // made as needed.
  std::string MakeFile(const std::string& relative, size_t bytes) {
    const auto path = std::filesystem::path(files_.path()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
    return path.string();
  }
  // The payloads of the "LocalShareCount" events, in order; fails on any other event.
  std::vector<int64_t> ShareCounts() {
    std::vector<int64_t> counts;
    for (const auto& event : events_.Events()) {
      EXPECT_EQ(event.name, "LocalShareCount");
      counts.push_back(event.payload.get<int64_t>());
    }
    return counts;
  }
  static std::vector<int64_t> Ids(const std::vector<common::Share>& shares) {
    std::vector<int64_t> ids;
    for (const auto& share : shares) ids.push_back(share.ShareId);
    return ids;
  }
  // Share rows stored for this host's own address.
  std::vector<common::Share> Stored() { return suite_->store.QueryShareList("", kOwnIp); }

  static inline std::unique_ptr<SuiteStore> suite_;
  velmo_test::TempDir files_;
  std::shared_ptr<velmo_test::RecordingLog> log_ = std::make_shared<velmo_test::RecordingLog>();
  common::ProcessState state_;
  velmo_test::ScriptedDialogs dialogs_;
  velmo_test::RecordingEvents events_;
  RecordingAnnouncer announcer_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<app::ShareCommands> commands_;
};

TEST_F(ShareCommandsTest, AddShareCancelGivesTheDialogErrorAndChangesNothing) {
  // No dialog answer is queued, so the scripted dialog reports a cancel. Its error reaches the
  // caller with kCanceled, and the last folder stays "/before".
  app_->SetLastShareFolder("/before");
  const base::Error canceled = commands_->AddShare();
  EXPECT_EQ(canceled.text(), "dialog canceled");
  EXPECT_EQ(canceled.kind(), base::ErrorKind::kCanceled);
  EXPECT_THAT(Shares(), IsEmpty());
  EXPECT_THAT(Stored(), IsEmpty());
  EXPECT_THAT(announcer_.Added(), IsEmpty());
  EXPECT_THAT(events_.Events(), IsEmpty());
  EXPECT_EQ(app_->LastShareFolder(), "/before");
}

TEST_F(ShareCommandsTest, AddShareBeforeInitFindsNoOwnEntry) {
  // Without its own host entry, AddShare returns the message shown and stores and announces
  // nothing.
  ForgetEveryHost();
  dialogs_.QueueOpen({MakeFile("a.txt", 3)});
  EXPECT_EQ(commands_->AddShare().text(), "未找到本地数据缓存。");
  EXPECT_THAT(Stored(), IsEmpty());
  EXPECT_THAT(announcer_.Added(), IsEmpty());
  EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(ShareCommandsTest, AddShareStoresRegistersAndAnnouncesEachFile) {
  const std::string text = MakeFile("docs/a.txt", 5);
  const std::string archive = MakeFile("docs/archive.tar.gz", 7);
  const std::string plain = MakeFile("other/README", 0);
  dialogs_.QueueOpen({text, archive, plain});
  ASSERT_FALSE(commands_->AddShare());

  const auto shares = Shares();
  const struct {
    const std::string& path;
    const char* title;
    const char* ext;
    int64_t size;
  } expected[] = {
      {text, "a.txt", ".txt", 5}, {archive, "archive.tar.gz", ".gz", 7}, {plain, "README", "", 0}};
  ASSERT_EQ(shares.size(), 3u);
  for (size_t i = 0; i < shares.size(); ++i) {
    const auto& [path, title, ext, size] = expected[i];
    EXPECT_EQ(shares[i].LocalPath, path);
    EXPECT_EQ(shares[i].Title, title);
    EXPECT_EQ(shares[i].Ext, ext);
    EXPECT_EQ(shares[i].Size, size);
    EXPECT_EQ(shares[i].ExpireTime, 0);
    EXPECT_EQ(shares[i].Ip, kOwnIp);
    EXPECT_GT(shares[i].ShareId, 0);
  }
  EXPECT_NE(shares[0].ShareId, shares[1].ShareId);
  EXPECT_NE(shares[1].ShareId, shares[2].ShareId);

  const auto stored = Stored();
  EXPECT_THAT(Ids(stored), ElementsAreArray(Ids(shares)));
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].LocalPath, shares[i].LocalPath);
    EXPECT_EQ(stored[i].Title, shares[i].Title);
    EXPECT_EQ(stored[i].Ext, shares[i].Ext);
    EXPECT_EQ(stored[i].Size, shares[i].Size);
    EXPECT_FALSE(stored[i].CreateTime.empty());
  }
  EXPECT_THAT(Ids(announcer_.Added()), ElementsAreArray(Ids(shares)));
  EXPECT_EQ(announcer_.Added()[1].Title, "archive.tar.gz");
  // One LocalShareCount event carries the new total of 3 after the whole batch, not one event per
  // file.
  EXPECT_THAT(ShareCounts(), ElementsAre(3));
  // The last folder becomes the parent of the dialog's first path.
  EXPECT_EQ(app_->LastShareFolder(), files_.path() + "/docs");
}

TEST_F(ShareCommandsTest, AddShareSkipsSharedMissingAndNonFilePaths) {
  const std::string first = MakeFile("one/a.txt", 1);
  dialogs_.QueueOpen({first});
  ASSERT_FALSE(commands_->AddShare());
  const int64_t firstId = Shares().at(0).ShareId;

  // Only already shared paths: nothing happens at all, not even the folder update.
  app_->SetLastShareFolder("/unchanged");
  dialogs_.QueueOpen({first});
  EXPECT_FALSE(commands_->AddShare());
  EXPECT_EQ(Shares().size(), 1u);
  EXPECT_EQ(announcer_.Added().size(), 1u);
  EXPECT_THAT(ShareCounts(), ElementsAre(1));
  EXPECT_EQ(app_->LastShareFolder(), "/unchanged");

  // The folder follows the dialog's first path even when that one was dropped.
  const std::string second = MakeFile("two/b.txt", 2);
  const std::string folder = (std::filesystem::path(files_.path()) / "three").string();
  std::filesystem::create_directories(folder);
  // The first path is already shared, the second is missing, the third is a folder, and the last
  // is given twice. Only one new share is made, and the single event carries the new total, 2.
  dialogs_.QueueOpen({first, files_.path() + "/missing.txt", folder, second, second});
  EXPECT_FALSE(commands_->AddShare());
  const auto shares = Shares();
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].ShareId, firstId);
  EXPECT_EQ(shares[1].LocalPath, second);
  EXPECT_THAT(Ids(Stored()), ElementsAreArray(Ids(shares)));
  EXPECT_EQ(announcer_.Added().size(), 2u);
  EXPECT_THAT(ShareCounts(), ElementsAre(1, 2));
  EXPECT_EQ(app_->LastShareFolder(), files_.path() + "/one");
}

TEST_F(ShareCommandsTest, AddSharePathsSharesWithoutADialogAndListsEveryPath) {
  const std::string before = MakeFile("cli/before.txt", 3);
  const std::string fresh = MakeFile("cli/fresh.bin", 9);
  dialogs_.QueueOpen({before});
  ASSERT_FALSE(commands_->AddShare());
  const int64_t beforeId = Shares().at(0).ShareId;

  // No dialog is queued: a dialog would fail the call.
  auto listed = commands_->AddSharePaths({fresh, before, fresh});
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed.value().size(), 3u);
  EXPECT_EQ(listed.value()[0].Title, "fresh.bin");
  EXPECT_EQ(listed.value()[0].Size, 9);
  EXPECT_EQ(listed.value()[1].ShareId, beforeId);
  EXPECT_EQ(listed.value()[2].ShareId, listed.value()[0].ShareId);
  EXPECT_EQ(Shares().size(), 2u);
  EXPECT_EQ(Stored().size(), 2u);
  EXPECT_EQ(announcer_.Added().size(), 2u);
}

TEST_F(ShareCommandsTest, AddSharePathsRefusesABadPathBeforeChangingAnything) {
  const std::string good = MakeFile("cli/good.txt", 1);
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {"cli/good.txt", "not an absolute path: cli/good.txt"},
      {files_.path() + "/cli/absent.txt", "not a readable file: "},
      {files_.path() + "/cli", "not a readable file: "},
      {"", "not an absolute path: "},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    // The good path comes first, yet the whole call is refused and it is not shared either.
    auto listed = commands_->AddSharePaths({good, path});
    ASSERT_FALSE(listed.ok());
    // rfind with position 0 checks that the text starts with the expected message; the path after
    // it is not compared.
    EXPECT_EQ(listed.error().text().rfind(error, 0), 0u) << listed.error().text();
    // A bad argument, which the command line reports as bad input.
    EXPECT_EQ(listed.error().kind(), base::ErrorKind::kInvalid);
  }
  // An empty path list is refused as invalid input too.
  EXPECT_EQ(commands_->AddSharePaths({}).error().kind(), base::ErrorKind::kInvalid);
  EXPECT_TRUE(Shares().empty());
  EXPECT_TRUE(Stored().empty());
  EXPECT_THAT(announcer_.Added(), IsEmpty());
}

// Peers refuse a record with more than kMaxSharesPerHost shares, so this host's own list stops
// there: an add that would pass it changes nothing, through the dialog or the command line.
TEST_F(ShareCommandsTest, AddsStopAtTheShareCapBeforeChangingAnything) {
  std::vector<common::Share> listed;
  // Fills this host's own entry two short of kMaxSharesPerHost. These shares are only in the
  // registry, which is why Stored() stays empty here.
  for (size_t i = 0; i < common::kMaxSharesPerHost - 2; ++i) {
    common::Share share = MakeShare(static_cast<int64_t>(i + 1), std::to_string(i) + ".txt");
    share.Ip = kOwnIp;
    listed.push_back(std::move(share));
  }
  InstallHost(kOwnIp, listed);
  const std::vector<std::string> three = {MakeFile("cap/a", 1), MakeFile("cap/b", 1),
                                          MakeFile("cap/c", 1)};

  // Three new files would go one past the cap, so the whole call is refused rather than adding the
  // two that would fit.
  auto refused = commands_->AddSharePaths(three);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(refused.error().text(), app::kTooManyShares);
  dialogs_.QueueOpen(three);
  const base::Error viaDialog = commands_->AddShare();
  EXPECT_EQ(viaDialog.kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(viaDialog.text(), app::kTooManyShares);
  EXPECT_EQ(Shares().size(), common::kMaxSharesPerHost - 2);
  EXPECT_TRUE(Stored().empty());
  EXPECT_THAT(announcer_.Added(), IsEmpty());

  // Two fit exactly; a path already shared adds nothing and so still passes at the cap.
  ASSERT_TRUE(commands_->AddSharePaths({three[0], three[1]}).ok());
  EXPECT_EQ(Shares().size(), common::kMaxSharesPerHost);
  EXPECT_TRUE(commands_->AddSharePaths({three[0]}).ok());
  EXPECT_EQ(commands_->AddSharePaths({three[2]}).error().text(), app::kTooManyShares);
  EXPECT_EQ(Shares().size(), common::kMaxSharesPerHost);
  EXPECT_EQ(Stored().size(), 2u);
  EXPECT_EQ(announcer_.Added().size(), 2u);

  // The record peers receive is built with ForPeers and read back as a peer would read it; it must
  // still hold all kMaxSharesPerHost shares.
  const std::string record =
      common::ToJsonText(common::ForPeers(state_.hostRegistry.GetHost(kOwnIp).value()));
  auto asPeerReadsIt = common::FromJsonText<common::HostData>(record);
  ASSERT_TRUE(asPeerReadsIt.ok()) << asPeerReadsIt.error().text();
  EXPECT_EQ(asPeerReadsIt.value().Share.size(), common::kMaxSharesPerHost);
}

TEST_F(ShareCommandsTest, AddShareIgnoresAFailedAnnouncement) {
  // A failed announcement does not fail AddShare, and the share stays registered and stored.
  announcer_.FailNewShare("network down");
  dialogs_.QueueOpen({MakeFile("a.txt", 1)});
  EXPECT_FALSE(commands_->AddShare());
  EXPECT_EQ(Shares().size(), 1u);
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(ShareCommandsTest, AddShareReportsAFailedInsertAndKeepsTheRegisteredShares) {
  // Dropping the table makes the insert fail only after the shares were registered, announced and
  // counted. Those steps are not undone, and AddShare still returns the error.
  ASSERT_FALSE(suite_->Raw().Run("drop table share"));
  dialogs_.QueueOpen({MakeFile("a.txt", 1), MakeFile("b.txt", 1)});
  const base::Error error = commands_->AddShare();
  EXPECT_TRUE(error);
  EXPECT_EQ(Shares().size(), 2u);
  EXPECT_EQ(announcer_.Added().size(), 2u);
  EXPECT_THAT(ShareCounts(), ElementsAre(2));
}

TEST_F(ShareCommandsTest, ConcurrentAddsOfOneFileShareItOnce) {
  // Eight threads each take one queued dialog answer naming the same file, and only one share may
  // come of it.
  const std::string path = MakeFile("same.txt", 4);
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) dialogs_.QueueOpen({path});
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] { EXPECT_FALSE(commands_->AddShare()); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Shares().size(), 1u);
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(announcer_.Added().size(), 1u);
}

TEST_F(ShareCommandsTest, DelShareRejectsBadListsWithoutChangingAnything) {
  InstallHost(kOwnIp, {Existing(1, "a.txt"), Existing(2, "b.txt")});
  const struct {
    std::vector<std::string> ids;
  } cases[] = {{{}},      {{"1", "x"}}, {{"2", ""}}, {{" 1"}}, {{"1.0"}}, {{"9223372036854775808"}},
               {{"0x10"}}};
  for (const auto& [ids] : cases) {
    EXPECT_EQ(commands_->DelShare(ids).text(), "参数错误") << ::testing::PrintToString(ids);
  }
  EXPECT_THAT(Ids(Shares()), ElementsAre(1, 2));
  EXPECT_THAT(Ids(Stored()), ElementsAre(1, 2));
  EXPECT_THAT(announcer_.Removed(), IsEmpty());
  EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(ShareCommandsTest, DelShareRemovesFromStoreRegistryAndPeers) {
  InstallHost(kOwnIp, {Existing(1, "a.txt"), Existing(2, "b.txt"), Existing(3, "c.txt")});
  // "+1" is accepted as id 1. Ids 3 and 1 are removed from the registry and the store, and one
  // count event reports the 1 share left.
  EXPECT_FALSE(commands_->DelShare({"3", "+1", "77"}));
  EXPECT_THAT(Ids(Shares()), ElementsAre(2));
  EXPECT_THAT(Ids(Stored()), ElementsAre(2));
  // An id that was not shared still gets its message.
  EXPECT_THAT(announcer_.Removed(), ElementsAre(3, 1, 77));
  EXPECT_THAT(ShareCounts(), ElementsAre(1));
  EXPECT_THAT(log_->Messages(), IsEmpty());
}

TEST_F(ShareCommandsTest, DelShareLogsFailedMessagesAndAMissingEntry) {
  InstallHost(kOwnIp, {Existing(1, "a.txt")});
  // The failed removal message is logged, but the share is still removed and the call succeeds.
  announcer_.FailDelShare("send failed");
  EXPECT_FALSE(commands_->DelShare({"1"}));
  EXPECT_THAT(Shares(), IsEmpty());
  EXPECT_THAT(log_->Messages(), ElementsAre("发送删除共享文件失败：send failed"));

  log_->Clear();
  ForgetEveryHost();
  // With no own entry the call returns the message shown, and logs it with the prefix the second
  // expected message shows.
  EXPECT_EQ(commands_->DelShare({"5"}).text(), "ip不存在");
  EXPECT_THAT(log_->Messages(),
              ElementsAre("发送删除共享文件失败：send failed", "删除共享文件缓存失败：ip不存在"));
  // A count event is sent after each of the two calls, even the one that failed.
  EXPECT_THAT(ShareCounts(), ElementsAre(0, 0));
}

TEST_F(ShareCommandsTest, DelShareStoreFailureStopsBeforeMessages) {
  // The share is only in the registry, and with the table dropped the store delete fails. The call
  // stops there, so the registry keeps the share and no message or event goes out.
  InstallHost(kOwnIp, {MakeShare(1, "a.txt")});
  ASSERT_FALSE(suite_->Raw().Run("drop table share"));
  EXPECT_TRUE(commands_->DelShare({"1"}));
  EXPECT_THAT(Ids(Shares()), ElementsAre(1));
  EXPECT_THAT(announcer_.Removed(), IsEmpty());
  EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(ShareCommandsTest, EditShareSetsTheExpiryFromUnitAndAmount) {
  const struct {
    const char* unit;
    const char* amount;
    int64_t expiry;
  } cases[] = {
      {"小时", "2", kNow + 7200},
      {"分钟", "30", kNow + 1800},
      {"天", "1.9", kNow + 86400},
      {"天", "1e1", kNow + 864000},
      {"永久", "3", 0},
      {"天", "0", kNow},
      {"天", "abc", kNow},
      {"天", "0x10", kNow},
      {"周", "3", kNow},
      {"天", "-1", kNow - 86400},
      {"天", "1e300", std::numeric_limits<int64_t>::max()},
      {"天", "-1e300", 1},
      {"分钟", "-153722867280912930", 1},
  };
  InstallHost(kOwnIp, {Existing(4, "a.txt"), Existing(5, "b.txt")});
  for (const auto& [unit, amount, expiry] : cases) {
    // Each case overwrites the previous expiry of share 5; share 4 must stay at 0 in both the
    // registry and the store.
    ASSERT_FALSE(commands_->EditShare("5", unit, amount)) << unit << amount;
    EXPECT_EQ(Shares().at(1).ExpireTime, expiry) << unit << " " << amount;
    EXPECT_EQ(Stored().at(1).ExpireTime, expiry) << unit << " " << amount;
    EXPECT_EQ(Shares().at(0).ExpireTime, 0);
    EXPECT_EQ(Stored().at(0).ExpireTime, 0);
  }
  // Changing an expiry sends no count event and no new-share message.
  EXPECT_THAT(events_.Events(), IsEmpty());
  EXPECT_THAT(announcer_.Added(), IsEmpty());
}

TEST_F(ShareCommandsTest, EditShareRejectsEmptyOrMalformedArguments) {
  InstallHost(kOwnIp, {Existing(4, "a.txt")});
  const struct {
    const char* id;
    const char* unit;
    const char* amount;
  } cases[] = {
      {"", "天", "1"}, {"4", "", "1"}, {"4", "天", ""}, {"four", "天", "1"}, {"4 ", "天", "1"}};
  for (const auto& [id, unit, amount] : cases)
    EXPECT_EQ(commands_->EditShare(id, unit, amount).text(), "参数错误。") << id << unit << amount;
  EXPECT_EQ(Shares().at(0).ExpireTime, 0);
  EXPECT_EQ(Stored().at(0).ExpireTime, 0);
}

TEST_F(ShareCommandsTest, EditShareLeavesTheRegistryAloneWhenTheStoreFails) {
  // The share is not in the store, and the table is dropped. The error leaves the registry's
  // expiry unchanged, which shows the store is written before the registry.
  InstallHost(kOwnIp, {MakeShare(4, "a.txt")});
  ASSERT_FALSE(suite_->Raw().Run("drop table share"));
  EXPECT_TRUE(commands_->EditShare("4", "天", "1"));
  EXPECT_EQ(Shares().at(0).ExpireTime, 0);
}

TEST_F(ShareCommandsTest, EditShareOfAnUnknownIdSucceedsAndChangesNothing) {
  InstallHost(kOwnIp, {Existing(4, "a.txt")});
  // An id with no share is not an error, and no other share is touched.
  EXPECT_FALSE(commands_->EditShare("8", "天", "1"));
  EXPECT_EQ(Shares().at(0).ExpireTime, 0);
  EXPECT_EQ(Stored().at(0).ExpireTime, 0);
}

TEST_F(ShareCommandsTest, GetShareListPagesFiltersAndSearchesOneHost) {
  std::vector<common::Share> remote;
  for (int64_t id = 1; id <= 20; ++id) remote.push_back(MakeShare(id, "f" + std::to_string(id)));
  // Shares 21-24 give the filters and search something to tell apart: an upper-case extension, a
  // longer one, a different one, and none.
  remote.push_back(MakeShare(21, "quarterly report.TXT", ".TXT"));
  remote.push_back(MakeShare(22, "report.txt2", ".txt2"));
  remote.push_back(MakeShare(23, "holiday photo.png", ".png"));
  remote.push_back(MakeShare(24, "notes", ""));
  InstallHost("10.0.0.9", remote);
  InstallHost(kOwnIp, {Existing(99, "own.txt")});

  const struct {
    std::string ip;
    std::string title;
    std::vector<std::string> exts;
    int64_t size;
    int64_t index;
    std::vector<int64_t> ids;
    int64_t total;
  } cases[] = {
      {"10.0.0.9", "", {}, 15, 0, IdRange(1, 15), 24},
      {"10.0.0.9", "", {}, 15, 1, IdRange(16, 24), 24},
      {"10.0.0.9", "", {".txt"}, 15, 0, IdRange(1, 15), 21},
      {"10.0.0.9", "", {".txt"}, 15, 1, IdRange(16, 21), 21},
      {"10.0.0.9", "", {".png", ".txt2"}, 15, 0, {22, 23}, 2},
      {"10.0.0.9", "holiday photo", {}, 15, 0, {23}, 1},
      {"10.0.0.9", "holiday photo", {".txt"}, 15, 0, {}, 0},
      // Every word somewhere in the title, in any case; the closer title last.
      {"10.0.0.9", "TXT report", {}, 15, 0, {21, 22}, 2},
      {"10.0.0.9", "TXT report", {".txt2"}, 15, 0, {22}, 1},
      {"10.0.0.7", "", {}, 15, 0, {}, 0},
      {kOwnIp, "", {}, 15, 0, {99}, 1},
  };
  for (const auto& [ip, title, exts, size, index, ids, total] : cases) {
    const auto page = commands_->GetShareList(ip, title, exts, size, index);
    EXPECT_THAT(ShareIds(page), ElementsAreArray(ids)) << ip << " '" << title << "' " << index;
    EXPECT_EQ(page.Total, total) << ip << " '" << title << "' " << index;
  }
}

TEST_F(ShareCommandsTest, GetShareListTitleSearchUsesTheUntrimmedText) {
  InstallHost("10.0.0.9", {MakeShare(1, "abc"), MakeShare(2, "abcd"), MakeShare(3, "zzzz")});
  // Best match last.
  EXPECT_THAT(ShareIds(commands_->GetShareList("10.0.0.9", "abc", {}, 10, 0)), ElementsAre(2, 1));
  // Spaces are part of the compared text, so "   " finds nothing similar.
  EXPECT_THAT(ShareIds(commands_->GetShareList("10.0.0.9", "   ", {}, 10, 0)), IsEmpty());
}

TEST_F(ShareCommandsTest, GetShareExtListsDistinctLowerCasedExtensions) {
  // The result is distinct lower-cased extensions in first-seen order, and the share without an
  // extension adds no "" entry.
  InstallHost("10.0.0.9", {MakeShare(1, "a.cpp", ".cpp"), MakeShare(2, "b.c", ".c"),
                           MakeShare(3, "C.CPP", ".CPP"), MakeShare(4, "d", "")});
  InstallHost(kOwnIp, {MakeShare(5, "e.MD", ".MD"), MakeShare(6, "f.c", ".c")});
  EXPECT_THAT(commands_->GetShareExt("10.0.0.9"), ElementsAre(".cpp", ".c"));
  EXPECT_THAT(commands_->GetShareExt(kOwnIp), ElementsAre(".md", ".c"));
  EXPECT_THAT(commands_->GetShareExt("10.0.0.7"), IsEmpty());
  // An empty address collects extensions from every host, whose order is not fixed here.
  EXPECT_THAT(commands_->GetShareExt(""), ::testing::UnorderedElementsAre(".cpp", ".c", ".md"));
}

}  // namespace

// A change of many shares at once reaches peers as "fetch my record" (a join, repeated), not as
// datagrams one by one that a peer's queue would partly drop; up to the limit, one by one.
TEST_F(ShareCommandsTest, ManySharesAtOnceTellPeersToFetchTheWholeRecord) {
  // The first count is exactly the one-by-one limit and the second is one past it. Each pass
  // compares counter differences against values read at its start.
  for (const size_t count : {app::kAnnouncedOneByOne, app::kAnnouncedOneByOne + 1}) {
    SCOPED_TRACE(count);
    const int joins = announcer_.Joins();
    const size_t added = announcer_.Added().size(), removed = announcer_.Removed().size();
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i)
      paths.push_back(MakeFile("batch" + std::to_string(count) + "/f" + std::to_string(i), 1));
    ASSERT_FALSE(commands_->ShareFiles(paths));
    // Up to the limit each file gets its own NewShare message and no join. Past it, no NewShare is
    // sent and a single join goes out; deleting the same shares later adds one more join.
    const bool oneByOne = count <= app::kAnnouncedOneByOne;
    EXPECT_EQ(announcer_.Added().size() - added, oneByOne ? count : 0);
    EXPECT_EQ(announcer_.Joins() - joins, oneByOne ? 0 : 1);

    std::vector<std::string> ids;
    for (const common::Share& share : Shares()) ids.push_back(std::to_string(share.ShareId));
    ASSERT_EQ(ids.size(), count);
    ASSERT_FALSE(commands_->DelShare(ids));
    EXPECT_EQ(announcer_.Removed().size() - removed, oneByOne ? count : 0);
    EXPECT_EQ(announcer_.Joins() - joins, oneByOne ? 0 : 2);
    // Repeats equal joins in total, across both passes.
    EXPECT_EQ(announcer_.Repeats(), announcer_.Joins()) << "each join is sent again later";
    EXPECT_THAT(Shares(), IsEmpty());
  }
}

TEST(FilesToShare, PlainFilesBelowTheFolderWithoutHiddenOnesOrLinks) {
  // Files under the folder, dot-named files, files in dot-named folders, and links to a file and
  // to a folder are set up. Only the three plain files below a non-hidden path are expected back,
  // in the order given. A missing folder gives an empty list.
  velmo_test::TempDir dir;
  const std::filesystem::path root = dir.path();
  for (const char* file : {"a.txt", "sub/b.txt", "sub/deeper/c.txt", ".hidden.txt", ".git/d.txt",
                           "sub/.cache/e.txt"}) {
    std::filesystem::create_directories((root / file).parent_path());
    std::ofstream(root / file) << "x";
  }
  std::filesystem::create_symlink(root / "a.txt", root / "link-to-a.txt");
  std::filesystem::create_directory_symlink(root / "sub", root / "link-to-sub");
  EXPECT_THAT(app::FilesToShare(root.string()),
              ElementsAre((root / "a.txt").string(), (root / "sub/b.txt").string(),
                          (root / "sub/deeper/c.txt").string()));
  EXPECT_THAT(app::FilesToShare((root / "missing").string()), IsEmpty());
}

// A shared folder's files are shared, and the shares follow the folder: a file added, removed
// or changed there is shared, withdrawn or shared again; removing the folder share withdraws
// them all. The folder is remembered; a start looks at it again.
TEST_F(ShareCommandsTest, AFolderShareFollowsItsFolder) {
  // Built with a 50 ms duration; the FolderShares made later at restart uses the constructor's
  // default.
  app::FolderShares folders(*app_, *commands_, std::chrono::milliseconds(50));
  const std::string kept = MakeFile("shared/kept.txt", 3);
  const std::string removed = MakeFile("shared/sub/removed.txt", 4);
  const std::string changed = MakeFile("shared/sub/changed.txt", 5);
  const std::string folder = std::filesystem::path(kept).parent_path().string();
  auto paths = [this] {
    std::vector<std::string> listed;
    for (const common::Share& share : Shares()) listed.push_back(share.LocalPath);
    std::sort(listed.begin(), listed.end());
    return listed;
  };

  app_->SetLastShareFolder("/before");
  // The trailing slash is dropped, since Folders() lists the plain path. The last share folder is
  // not touched, and one share comes back per file, three in all.
  auto added = folders.AddFolder(folder + "/");
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(app_->LastShareFolder(), "/before") << "a folder share is not a choice of files";
  EXPECT_EQ(added.value().size(), 3u);
  EXPECT_THAT(folders.Folders(), ElementsAre(folder));
  EXPECT_EQ(Stored().size(), 3u);
  const int64_t changedId = [&] {
    for (const common::Share& share : Shares())
      if (share.LocalPath == changed) return share.ShareId;
    return int64_t{0};
  }();

  // Three changes at once: a new file in a new subfolder, a removed file, and a file grown from 5
  // to 9 bytes.
  const std::string fresh = MakeFile("shared/sub/new/fresh.txt", 6);
  std::filesystem::remove(removed);
  std::ofstream(changed, std::ios::app) << "more";
  ASSERT_TRUE(velmo_test::Eventually(
      [&] {
        // The store is written after the registry.
        return paths() == std::vector{kept, changed, fresh} && Stored().size() == 3;
      },
      std::chrono::seconds(10)))
      << ::testing::PrintToString(paths());
  for (const common::Share& share : Shares())
    if (share.LocalPath == changed) {
      EXPECT_NE(share.ShareId, changedId) << "a changed file is shared again";
      // The changed file is shared again under a new id, with the new size 5 + 4 = 9.
      EXPECT_EQ(share.Size, 9);
    }
  EXPECT_EQ(Stored().size(), 3u);
  // Two removal messages: one for the deleted file, and one for the changed file's old share.
  EXPECT_EQ(announcer_.Removed().size(), 2u);

  // What changed while nothing watched is found at the next start.
  std::filesystem::remove(fresh);
  // Start has rescanned by the time it returns, since the withdrawn fresh file is checked at once
  // with no waiting.
  app::FolderShares restarted(*app_, *commands_);
  restarted.Start();
  EXPECT_EQ(paths(), (std::vector{kept, changed}));

  // Removing the folder share withdraws all its files from the registry and the store. A second
  // removal of the same folder is expected to be kNotFound.
  ASSERT_FALSE(folders.RemoveFolder(folder));
  EXPECT_THAT(Shares(), IsEmpty());
  EXPECT_THAT(Stored(), IsEmpty());
  EXPECT_THAT(folders.Folders(), IsEmpty());
  EXPECT_EQ(folders.RemoveFolder(folder).kind(), base::ErrorKind::kNotFound);
}

// Refused before anything changes: what is not a folder, and a folder whose files would take
// this host past its share cap. A folder inside a shared one adds nothing.
TEST_F(ShareCommandsTest, AddFolderRefusesBeforeAnythingChanges) {
  app::FolderShares folders(*app_, *commands_);
  const std::string file = MakeFile("box/one.txt", 1);
  MakeFile("box/inner/two.txt", 1);
  const std::string box = std::filesystem::path(file).parent_path().string();
  // A file, a relative path and a missing folder are each refused as kInvalid.
  for (const std::string& bad : {file, std::string("relative/box"), box + "/missing"}) {
    EXPECT_EQ(folders.AddFolder(bad).error().kind(), base::ErrorKind::kInvalid) << bad;
  }

  std::vector<common::Share> many;
  for (int64_t id = 1; id < static_cast<int64_t>(common::kMaxSharesPerHost); ++id)
    many.push_back(MakeShare(id, "s" + std::to_string(id)));
  InstallHost(kOwnIp, many);  // one short of the cap; the folder holds two files
  const auto refused = folders.AddFolder(box);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), app::kTooManyShares);
  EXPECT_THAT(folders.Folders(), IsEmpty());
  EXPECT_EQ(Shares().size(), many.size());

  InstallHost(kOwnIp, {});
  ASSERT_TRUE(folders.AddFolder(box).ok());
  // A folder inside one already shared is accepted but not listed as a folder of its own. It
  // returns its one share, and the total stays at 2.
  const auto inner = folders.AddFolder(box + "/inner");
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner.value().size(), 1u);
  EXPECT_THAT(folders.Folders(), ElementsAre(box));
  EXPECT_EQ(Shares().size(), 2u);
}
