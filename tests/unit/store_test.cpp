// The encrypted store on real SQLCipher files in temporary folders. Every connection costs a
// key derivation (a noticeable fraction of a second), so the query tests share one open store.
#include "sqlite/store.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.h"
#include "raw_store.h"
#include "sqlite/connection.h"
#include "sqlite/pool.h"
#include "sqlite/schema.h"
#include "sqlite/settings.h"
#include "sqlite/statement.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two distinct passphrases: every store in these tests is made with the first, and the second must
// fail to open a file made with it.
constexpr const char* kKey = "Kq82#pLm!z7Rw0$tYb3&Nc5Hv";
constexpr const char* kOtherKey = "Zz99#pLm!z7Rw0$tYb3&Nc5Hv";

using RecordingSink = velmo_test::RecordingLog;
using velmo_test::TempDir;

// Reads the whole file as raw bytes, so that comparing two reads shows whether even one byte of a
// store file changed.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives the names alone, sorted in a set. Comparing two listings then also catches a stray file
// left beside the store, such as a log or lock file.
std::set<std::string> ListDir(const std::string& path) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.insert(entry.path().filename());
  return names;
}

// "2025-03-DD hh:mm:00" for minute n after 2025-03-01 00:00.
std::string Minute(int n) {
  char buf[32];
  // A worked case: n = 1500 gives day 1 + 1500/1440 = 2, hour (1500/60) % 24 = 1 and minute 0, so
  // "2025-03-02 01:00:00". The fields have a fixed width, so text order matches time order and a
  // higher n sorts as newer.
  std::snprintf(buf, sizeof buf, "2025-03-%02d %02d:%02d:00", 1 + n / 1440, (n / 60) % 24, n % 60);
  return buf;
}

// Every test installs a recording log sink and removes it afterwards.
class LoggingTest : public ::testing::Test {
 protected:
  // The sink is installed before the test body, so every line the store logs during the test is
  // recorded. Tests that expect silence check for an empty list.
  void SetUp() override { platform::SetLogSink(sink_); }
  // Clearing the sink stops code that runs after this fixture from writing into its recorder.
  void TearDown() override { platform::SetLogSink(nullptr); }

  // Returns a copy of the recorded lines. Later logging does not change a list already taken.
  std::vector<std::string> Logged() const { return sink_->Messages(); }

  // A fresh recorder for each test object, so lines never carry over from one test to the next.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Reads (and, for states the program never writes, changes) a store file through a keyed
// connection of its own.
class RawReader : public velmo_test::RawStore {
 public:
  // The reader always uses kKey, so it can open only stores made with that key.
  explicit RawReader(const std::string& path) : RawStore(path, kKey) {}
};

// The text must be in the store's time format: the optional from FromStoreText is dereferenced
// without a check.
common::DateTime Time(const std::string& storeText) {
  return *common::DateTime::FromStoreText(storeText);
}

// The local path is derived from the title, for example "a.txt" gives "/s/a.txt". The creation and
// update times are fixed, so a record read back compares equal to the one written.
common::Share ShareRecord(int64_t id, const std::string& title, int64_t size = 0,
                          int64_t expireTime = 0) {
  common::Share share;
  share.ShareId = id;
  share.Title = title;
  share.LocalPath = "/s/" + title;
  share.Ext = ".txt";
  share.Size = size;
  share.ExpireTime = expireTime;
  share.CreateTime = share.UpdateTime = Time("2025-03-28 17:28:37");
  return share;
}

// Every history row here is half done (size 100, finish 50) and has a fixed creation time. The
// caller picks the status and the update time, and the update time sets where the row sorts.
common::DownLoadHistory HistoryRecord(int64_t historyId, int64_t shareId, const std::string& title,
                                      int status, const std::string& updateTime) {
  common::DownLoadHistory h;
  h.HistoryId = historyId;
  h.Share.ShareId = shareId;
  h.Title = title;
  h.LocalPath = "/down/" + title;
  h.Ip = "10.0.0.2";
  h.Ext = ".txt";
  h.Size = 100;
  h.Finish = 50;
  h.Status = static_cast<uint8_t>(status);
  h.CreateTime = Time("2025-01-01 00:00:00");
  h.UpdateTime = Time(updateTime);
  return h;
}

// ---------------------------------------------------------------------------------------------
// Opening and creating

using StoreOpen = LoggingTest;

TEST_F(StoreOpen, FreshFolderGetsTheSchemaAndTheSeedRow) {
  TempDir dir;
  // The folder is empty, so Open has to create the file, run the creation script and insert the
  // seed profile row.
  sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), kKey));
  ASSERT_TRUE(store.Open().ok());
  EXPECT_TRUE(store.DbReady());
  EXPECT_EQ(store.State(), sqlite::OpenState::kReady);
  // The file name is fixed, and it goes inside the run folder given in the options.
  EXPECT_EQ(store.Path(), dir.path() + "/kivra_share.dll");
  EXPECT_TRUE(fs::exists(store.Path()));
  RawReader raw(store.Path());

  // The UNIQUE constraints add SQLite's own sqlite_autoindex_* entries; only ours count here.
  EXPECT_THAT(
      raw.Rows("select type,name,tbl_name from sqlite_master where name not like "
               "'sqlite_autoindex_%' order by type,name"),
      ElementsAre(
          ElementsAre("index", "download_history_status", "download_history"),
          ElementsAre("index", "download_history_title", "download_history"),
          ElementsAre("index", "share_ext", "share"), ElementsAre("index", "share_title", "share"),
          ElementsAre("table", "download_history", "download_history"),
          ElementsAre("table", "download_reason", "download_reason"),
          ElementsAre("table", "profile", "profile"), ElementsAre("table", "settings", "settings"),
          ElementsAre("table", "share", "share"),
          ElementsAre("trigger", "download_reason_follows_row", "download_history")));

  const std::array<std::tuple<const char*, const char*>, 4> indexes{{
      {"download_history_status", "status"},
      {"download_history_title", "title"},
      {"share_ext", "ext"},
      {"share_title", "title"},
  }};
  for (const auto& [index, column] : indexes) {
    auto info = raw.Rows(std::string("pragma index_info(") + index + ")");
    ASSERT_EQ(info.size(), 1u) << index;
    EXPECT_EQ(info[0].at(2), column) << index;
  }

  // name, declared type, not null, default, primary key
  using Column = std::tuple<const char*, const char*, const char*, const char*, const char*>;
  const std::vector<std::tuple<const char*, std::vector<Column>>> tables{
      {"download_history",
       {{"history_id", "INTEGER", "1", "NULL", "0"},
        {"share_id", "INTEGER", "1", "NULL", "0"},
        {"title", "VARCHAR (200)", "1", "NULL", "0"},
        {"local_path", "VARCHAR (1000)", "1", "NULL", "0"},
        {"ip", "VARCHAR (128)", "1", "NULL", "0"},
        {"ext", "VARCHAR (32)", "0", "NULL", "0"},
        {"size", "INTEGER", "1", "0", "0"},
        {"finish", "INTEGER", "1", "0", "0"},
        {"status", "INTEGER (2)", "1", "1", "0"},
        {"create_time", "DATETIME", "1", "CURRENT_TIMESTAMP", "0"},
        {"update_time", "DATETIME", "1", "CURRENT_TIMESTAMP", "0"}}},
      {"profile",
       {{"nick", "VARCHAR (32)", "0", "NULL", "0"},
        {"last_share_folder", "VARCHAR (1000)", "0", "NULL", "0"},
        {"qr_time", "INTEGER", "1", "-1", "0"},
        {"download_routine", "INTEGER (4)", "1", "3", "0"},
        {"update_time", "DATETIME", "1", "CURRENT_TIMESTAMP", "0"}}},
      {"share",
       {{"share_id", "INTEGER", "1", "NULL", "1"},
        {"title", "VARCHAR (200)", "0", "NULL", "0"},
        {"local_path", "VARCHAR (1000)", "0", "NULL", "0"},
        {"ext", "VARCHAR (32)", "0", "NULL", "0"},
        {"size", "INTEGER (20)", "0", "0", "0"},
        {"expire_time", "INTEGER (20)", "1", "0", "0"},
        {"create_time", "DATETIME", "1", "CURRENT_TIMESTAMP", "0"},
        {"update_time", "DATETIME", "1", "CURRENT_TIMESTAMP", "0"}}},
  };
  for (const auto& [table, columns] : tables) {
    auto info = raw.Rows(std::string("pragma table_info(") + table + ")");
    ASSERT_EQ(info.size(), columns.size()) << table;
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto& [name, type, notNull, dflt, pk] = columns[i];
      // The first field is the column's position, so a column that was moved fails here even if
      // its definition is right.
      EXPECT_THAT(info[i], ElementsAre(std::to_string(i), name, type, notNull, dflt, pk)) << table;
    }
  }
  // Beyond what table_info reports, the stored CREATE text for profile must keep the default
  // spelled exactly as the creation script writes it.
  auto profileSql = raw.Rows("select sql from sqlite_master where name='profile'");
  ASSERT_EQ(profileSql.size(), 1u);
  EXPECT_THAT(profileSql[0][0], HasSubstr("DEFAULT ( -1)"));

  // The seed row stores qr_time 0 although the column's default is -1. The seed insert therefore
  // sets it explicitly, while download_routine 3 matches its default.
  EXPECT_THAT(raw.Rows("select nick,last_share_folder,qr_time,download_routine from "
                       "profile"),
              ElementsAre(ElementsAre("", "", "0", "3")));
  common::Profile profile = store.QueryProfile();
  EXPECT_EQ(profile.Nick, "");
  EXPECT_EQ(profile.LastShareFolder, "");
  EXPECT_EQ(profile.QrTime, 0);
  EXPECT_EQ(profile.DownloadRoutine, 3);
  // The update time comes back as RFC 3339 text, not in the store's own format, so it must parse
  // as such.
  EXPECT_TRUE(common::DateTime::FromRfc3339(profile.UpdateTime).has_value()) << profile.UpdateTime;
  // A successful first start logs nothing.
  EXPECT_THAT(Logged(), ElementsAre());
}

TEST_F(StoreOpen, SecondStartKeepsRowsAndDoesNotReseed) {
  TempDir dir;
  {
    sqlite::Store first(velmo_test::TestStoreOptions(dir.path(), kKey));
    ASSERT_TRUE(first.Open().ok());
    ASSERT_TRUE(first.AddShare(ShareRecord(7, "kept.txt", 10)).ok());
    ASSERT_TRUE(first.SetNick("desk").ok());
  }
  sqlite::Store second(velmo_test::TestStoreOptions(dir.path(), kKey));
  ASSERT_TRUE(second.Open().ok());
  auto shares = second.QueryShareList("", "10.0.0.1");
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].ShareId, 7);
  EXPECT_EQ(shares[0].Title, "kept.txt");
  EXPECT_EQ(second.QueryProfile().Nick, "desk");
  // Exactly one profile row after the second start shows that seeding runs only when the file is
  // created.
  EXPECT_EQ(RawReader(second.Path()).Rows("select count(*) from profile"),
            std::vector<std::vector<std::string>>{{"1"}});
}

// A run that was killed leaves its downloads queued (1) or running (3); the next start
// shows them as stopped (4), so the page offers to continue them.
TEST_F(StoreOpen, DownloadsLeftQueuedOrRunningAreStoppedAtTheNextStart) {
  TempDir dir;
  // share id, status before, status after the next start
  const std::array<std::tuple<int64_t, int64_t, int64_t>, 7> rows{{
      {11, 1, 4},
      {12, 3, 4},
      {13, 2, 2},
      {14, 4, 4},
      {15, 5, 5},
      {16, 0, 0},
      {0, 1, 1},  // a received upload is never a download
  }};
  {
    sqlite::Store first(velmo_test::TestStoreOptions(dir.path(), kKey));
    ASSERT_TRUE(first.Open().ok());
    // The ids count up from 101 in array order, so "order by history_id" below returns the rows in
    // the same order as the array.
    int64_t id = 100;
    for (const auto& [shareId, before, after] : rows) {
      common::DownLoadHistory h =
          HistoryRecord(++id, shareId, "f", static_cast<int>(before), "2025-01-01 00:00:00");
      // Finish is set to 5 and checked after the restart, proving the start-up update changes the
      // status only.
      h.Finish = 5;
      ASSERT_TRUE(first.AddHistory(h).ok());
    }
  }
  sqlite::Store second(velmo_test::TestStoreOptions(dir.path(), kKey));
  ASSERT_TRUE(second.Open().ok());
  const auto stored = RawReader(second.Path())
                          .Rows(
                              "select share_id,status,finish from download_history "
                              "order by history_id");
  ASSERT_EQ(stored.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [shareId, before, after] = rows[i];
    EXPECT_EQ(stored[i],
              (std::vector<std::string>{std::to_string(shareId), std::to_string(after), "5"}))
        << "row " << i;
  }
  EXPECT_THAT(Logged(), ElementsAre());
}

TEST_F(StoreOpen, FailuresLeaveTheStoreNotReady) {
  TempDir dir;
  const std::array<std::tuple<std::string, const char*>, 2> cases{{
      {"", "打开数据库错误：程序目录为空"},
      {dir.path() + "/no/such/folder", "创建数据库错误："},
  }};
  for (const auto& [runPath, message] : cases) {
    sink_->Clear();
    sqlite::Store store(velmo_test::TestStoreOptions(runPath, kKey));
    auto err = store.Open();
    EXPECT_TRUE(err) << runPath;
    EXPECT_FALSE(store.DbReady());
    EXPECT_EQ(store.State(), sqlite::OpenState::kFailed);
    // A failed open ends any wait at once; a waiter learns it failed.
    EXPECT_EQ(store.WaitReady(std::chrono::hours(1)), sqlite::OpenState::kFailed);
    // Each failure logs exactly one line, and the returned error carries the same text as that
    // line.
    ASSERT_EQ(Logged().size(), 1u) << runPath;
    EXPECT_THAT(Logged()[0], StartsWith(message));
    EXPECT_EQ(err.text(), Logged()[0]);
  }
  // Neither case leaves a file or folder behind, not even the missing folder of the second case.
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST_F(StoreOpen, WaitReadyFollowsAnOpenOnAnotherThread) {
  TempDir dir;
  sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), kKey));
  // Before any Open the wait just times out, and it reports that opening has not started.
  EXPECT_EQ(store.WaitReady(std::chrono::milliseconds(1)), sqlite::OpenState::kNotStarted);
  std::thread opener([&] { store.Open(); });
  // The one-hour limit is never reached: the waiter wakes as soon as the other thread's Open
  // reaches the ready state.
  EXPECT_EQ(store.WaitReady(std::chrono::hours(1)), sqlite::OpenState::kReady);
  opener.join();
  EXPECT_TRUE(store.DbReady());
  // Open runs once.
  EXPECT_TRUE(store.Open());
  EXPECT_EQ(store.State(), sqlite::OpenState::kReady);
}

TEST_F(StoreOpen, CallsBeforeOpenFailCleanly) {
  TempDir dir;
  sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), kKey));
  const std::vector<std::tuple<const char*, std::function<bool()>>> calls{
      {"sqlite.Exec：", [&] { return static_cast<bool>(store.DeleteShares({1})); }},
      {"sqlite.Exec：", [&] { return static_cast<bool>(store.SetNick("x")); }},
      {"读取设置错误：",
       [&] {
         // A settings read on an unopened store falls back to the caller's default.
         return sqlite::StoredSettings(store).Get(sqlite::setting::kLanguage, "dflt") == "dflt";
       }},
      {"查询个人信息错误：",
       [&] {
         auto p = store.QueryProfile();
         // The profile comes back zero-valued, including a DownloadRoutine of 0 rather than the
         // seed's 3.
         return p.Nick.empty() && p.DownloadRoutine == 0 && p.UpdateTime.empty();
       }},
      {"查询分享文件错误：", [&] { return store.QueryShareList("", "10.0.0.1").empty(); }},
      {"查询下载历史错误：",
       [&] {
         // The arguments are: no title filter, no extensions, downloads, page size 15 and page
         // index 0.
         auto list = store.QueryDownloadHistoryList("", {}, 1, 15, 0);
         return list.DownLoadHistory.empty() && list.Total == 0;
       }},
      {"查询下载历史错误：",
       [&] {
         return store.QueryDownloadHistoryIds({1, 2}).empty();
       }},
  };
  for (const auto& [message, call] : calls) {
    sink_->Clear();
    EXPECT_TRUE(call()) << message;
    EXPECT_THAT(Logged(), ElementsAre(std::string(message) + "数据库未打开"));
  }
  // None of these calls creates the store file as a side effect.
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST_F(StoreOpen, KeyPragmaQuotesTheKey) {
  const std::array<std::tuple<const char*, const char*>, 3> cases{{
      {"plain", R"(PRAGMA key = "plain";)"},
      {R"(a"b)", R"(PRAGMA key = "a""b";)"},
      {R"(x"; PRAGMA key = "y)", R"(PRAGMA key = "x""; PRAGMA key = ""y";)"},
  }};
  for (const auto& [key, sql] : cases) EXPECT_EQ(sqlite::KeyPragma(key), sql);
}

TEST_F(StoreOpen, KeyWithQuotesOpensOnlyWithItself) {
  TempDir dir;
  const std::string key = R"(q"u'o"; select 1; --)";
  {
    sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), key));
    ASSERT_TRUE(store.Open().ok());
  }
  sqlite::Store again(velmo_test::TestStoreOptions(dir.path(), key));
  EXPECT_TRUE(again.Open().ok());
  // The part before the first quote alone must not open it, as it would if the quote ended it.
  sqlite::Store truncated(velmo_test::TestStoreOptions(dir.path(), "q"));
  // Open returns an error here: the file is keyed with the whole text, not with the part before
  // the first quote.
  EXPECT_TRUE(truncated.Open());
  // No logged line may contain the key's text.
  for (const auto& line : Logged()) EXPECT_THAT(line, ::testing::Not(HasSubstr("q\"u")));
}

TEST_F(StoreOpen, CreatDBRefusesAFileThatHoldsTables) {
  TempDir dir;
  sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), kKey));
  ASSERT_TRUE(store.Open().ok());
  ASSERT_TRUE(store.AddShare(ShareRecord(1, "a")).ok());
  // CreatDB run on a file that already has tables must refuse, leaving the existing row readable
  // through the store.
  auto err = sqlite::CreatDB(velmo_test::TestConnectionSettings(store.Path(), kKey));
  EXPECT_THAT(err.text(), HasSubstr("already exists"));
  EXPECT_EQ(store.QueryShareList("", "10.0.0.1").size(), 1u);
}

TEST_F(StoreOpen, CreatDBRemovesTheFileWhenTheScriptFails) {
  TempDir dir;
  const std::string path = dir.path() + "/kivra_share.dll";
  // The script's CREATE TABLE runs before the syntax error. The error must still remove the whole
  // file, leaving nothing in the folder.
  auto err = sqlite::CreatDB(velmo_test::TestConnectionSettings(path, kKey),
                             "BEGIN TRANSACTION; CREATE TABLE t (x); nonsense;");
  EXPECT_THAT(err.text(), HasSubstr("syntax error"));
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

// A start cut short leaves a store file without tables: empty (killed between making the file
// and creating the tables) or keyed but table-less. Both are set up like a new store, and what
// is written afterwards survives the next start.
TEST_F(StoreOpen, FileWithoutTablesIsSetUpLikeANewOneAndKeepsLaterWrites) {
  const std::vector<std::tuple<const char*, std::function<void(const std::string&)>>> leftovers{
      {"empty file", [](const std::string& path) { std::ofstream(path, std::ios::binary); }},
      {"keyed file without tables",
       [](const std::string& path) {
         // create=true makes and keys the file. Setting user_version writes to it without creating
         // a single table.
         auto conn = sqlite::Connection::Open(velmo_test::TestConnectionSettings(path, kKey),
                                              /*create=*/true);
         ASSERT_TRUE(conn.ok()) << conn.error().text();
         ASSERT_TRUE(conn.value()->ExecScript("PRAGMA user_version = 7;").ok());
       }},
  };
  for (const auto& [what, make] : leftovers) {
    TempDir dir;
    // Both cases use the store's own file name, so Open finds the leftover instead of making a new
    // file.
    const std::string path = dir.path() + "/" + sqlite::Store::kFileName;
    make(path);
    ASSERT_TRUE(fs::exists(path)) << what;
    sink_->Clear();
    {
      sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), kKey));
      ASSERT_TRUE(store.Open().ok()) << what;
      // DownloadRoutine 3 comes from the seed row, which shows the creation steps ran on the
      // leftover file.
      EXPECT_EQ(store.QueryProfile().DownloadRoutine, 3) << what;  // the seed row is there
      ASSERT_TRUE(store.AddShare(ShareRecord(5, "kept.txt", 3)).ok()) << what;
    }
    sqlite::Store again(velmo_test::TestStoreOptions(dir.path(), kKey));
    ASSERT_TRUE(again.Open().ok()) << what;
    auto shares = again.QueryShareList("", "10.0.0.1");
    ASSERT_EQ(shares.size(), 1u) << what;
    EXPECT_EQ(shares[0].Title, "kept.txt") << what;
    // Treating a table-less file as new is not logged as an error.
    EXPECT_THAT(Logged(), ElementsAre()) << what;
  }
}

// A non-empty file that the key cannot read may be another key's store or not a store at
// all: opening fails, and not one byte of it changes.
TEST_F(StoreOpen, UnreadableFileIsNeverTouched) {
  TempDir other;
  {
    // A genuine store made with the other key, whose bytes are copied below into a fresh folder.
    sqlite::Store store(velmo_test::TestStoreOptions(other.path(), kOtherKey));
    ASSERT_TRUE(store.Open().ok());
  }
  const std::vector<std::tuple<const char*, std::string>> files{
      {"another key's store", ReadBytes(other.path() + "/" + sqlite::Store::kFileName)},
      {"not a database", std::string(5000, 'x')},
  };
  for (const auto& [what, bytes] : files) {
    TempDir dir;
    const std::string path = dir.path() + "/" + sqlite::Store::kFileName;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Open reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    sink_->Clear();
    sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), kKey));
    // Open returns an error (true means failed) for both files.
    EXPECT_TRUE(store.Open()) << what;
    EXPECT_FALSE(store.DbReady()) << what;
    // The file must be unchanged byte for byte. A file that cannot be read is never set up as a
    // new store.
    EXPECT_TRUE(ReadBytes(path) == bytes) << what;
    // Only the original file remains, with no log or lock file created beside it.
    EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{sqlite::Store::kFileName}) << what;
    ASSERT_EQ(Logged().size(), 1u) << what;
    // Exactly one line is logged, with the open-error prefix.
    EXPECT_THAT(Logged()[0], StartsWith("打开数据库错误：")) << what;
  }
}

// Every connection commits with full sync in write-ahead-log mode: a commit that returned is
// on the disk, which NORMAL or OFF do not promise.
TEST_F(StoreOpen, StoreRunsInWriteAheadLogModeWithFullSync) {
  TempDir dir;
  sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), kKey));
  ASSERT_TRUE(store.Open().ok());
  RawReader raw(store.Path());
  const std::array<std::tuple<const char*, const char*>, 4> pragmas{{
      {"pragma journal_mode", "wal"},
      {"pragma synchronous", "2"},  // FULL
      {"pragma wal_autocheckpoint", "1000"},
      {"pragma journal_size_limit", "4096000"},
  }};
  for (const auto& [pragma, value] : pragmas)
    EXPECT_EQ(raw.Rows(pragma), std::vector<std::vector<std::string>>{{value}}) << pragma;
  EXPECT_THAT(Logged(), ElementsAre());
}

// Until a checkpoint the newest rows live in the log beside the file; Close moves them into
// the file and empties the log, so the file copied alone (or read by another program that
// gets only the file) holds every row.
TEST_F(StoreOpen, CloseLeavesEveryRowInTheFileAlone) {
  TempDir dir;
  sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), kKey));
  ASSERT_TRUE(store.Open().ok());
  ASSERT_TRUE(store.AddShare(ShareRecord(7, "kept.txt")).ok());
  // Copies only the main file, without its "-wal" log, to a new folder and opens the copy with its
  // own store. The result is the number of shares the copy holds.
  const auto copyAlone = [&](const char* name) {
    TempDir copy;
    fs::copy_file(store.Path(), copy.path() + "/" + sqlite::Store::kFileName);
    sqlite::Store reader(velmo_test::TestStoreOptions(copy.path(), kKey));
    EXPECT_TRUE(reader.Open().ok()) << name;
    return reader.QueryShareList("", "10.0.0.1").size();
  };
  // Before Close, the new row sits only in the log, so the copy of the file alone has no shares.
  EXPECT_EQ(copyAlone("before Close"), 0u);  // the row is in the log only
  ASSERT_TRUE(store.Close().ok());
  // After Close the log file still exists but is empty: its rows were moved into the main file.
  EXPECT_EQ(fs::file_size(store.Path() + "-wal"), 0u);
  EXPECT_EQ(copyAlone("after Close"), 1u);
  // The store goes on working after Close.
  ASSERT_TRUE(store.AddShare(ShareRecord(8, "later.txt")).ok());
  EXPECT_EQ(store.QueryShareList("", "10.0.0.1").size(), 2u);
}

// The settings table sits beside the specified ones: a file made before it existed gains it
// at the next start, and what is set survives a restart.
TEST_F(StoreOpen, SettingsTableIsAddedToOlderFilesAndKeepsValues) {
  TempDir dir;
  // CreatDB with its default script builds a file without the settings table. The check below
  // confirms that before the store first opens it.
  ASSERT_TRUE(sqlite::CreatDB(velmo_test::TestConnectionSettings(
                                  dir.path() + "/" + sqlite::Store::kFileName, kKey))
                  .ok());
  EXPECT_TRUE(RawReader(dir.path() + "/" + sqlite::Store::kFileName)
                  .Rows("select name from sqlite_master where name='settings'")
                  .empty());
  const std::vector<std::string> hosts{"10.0.0.2", "10.0.0.3"};
  {
    sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), kKey));
    ASSERT_TRUE(store.Open().ok());
    sqlite::StoredSettings settings(store);
    // Non-ASCII text must survive the write and a restart unchanged.
    ASSERT_TRUE(settings.Set(sqlite::setting::kDownloadFolder, "/home/u/下载").ok());
    ASSERT_TRUE(settings.Set(sqlite::setting::kRememberedHosts, hosts).ok());
  }
  sqlite::Store again(velmo_test::TestStoreOptions(dir.path(), kKey));
  ASSERT_TRUE(again.Open().ok());
  sqlite::StoredSettings settings(again);
  EXPECT_EQ(settings.Get(sqlite::setting::kDownloadFolder, ""), "/home/u/下载");
  EXPECT_EQ(settings.Get(sqlite::setting::kRememberedHosts, {}), hosts);
  // A key that was never set gives the caller's default, here "zh".
  EXPECT_EQ(settings.Get(sqlite::setting::kLanguage, "zh"), "zh");
  EXPECT_THAT(Logged(), ElementsAre());
}

// A history row's reason is kept beside it in a table that older files get at their next
// start: it survives a restart, reaches both history queries, is dropped when the row is saved
// without one or reset, and goes when the row is deleted. A download a killed run left going
// reads as stopped.
TEST_F(StoreOpen, DownloadReasonsSurviveARestartAndGoWithTheirRows) {
  TempDir dir;
  const std::string path = dir.path() + "/" + sqlite::Store::kFileName;
  // This file starts without the reason table, so the store has to add it at the next open.
  ASSERT_TRUE(sqlite::CreatDB(velmo_test::TestConnectionSettings(path, kKey)).ok());
  EXPECT_TRUE(
      RawReader(path).Rows("select name from sqlite_master where name='download_reason'").empty());
  // Each row's share id is 500 plus its history id. The by-share query below asks for 501 to 506
  // for that reason.
  const auto row = [](int64_t id, int status, const char* reason) {
    common::DownLoadHistory h = HistoryRecord(id, 500 + id, "f", status, "2025-01-01 00:00:00");
    h.Reason = reason;
    return h;
  };
  {
    sqlite::Store first(velmo_test::TestStoreOptions(dir.path(), kKey));
    ASSERT_TRUE(first.Open().ok());
    ASSERT_TRUE(first.AddHistory(row(1, 5, "hostGone")).ok());
    ASSERT_TRUE(first.AddHistory(row(2, 5, "diskFull")).ok());
    // Saving row 2 with an empty reason removes the reason it had, "diskFull".
    ASSERT_TRUE(first.SaveHistory(row(2, 2, "")).ok());  // fetched again: no reason any more
    ASSERT_TRUE(first.AddHistory(row(3, 2, "")).ok());
    ASSERT_TRUE(first.AddHistory(row(4, 1, "")).ok());
    // A save can also attach a reason to a row that had none.
    ASSERT_TRUE(first.SaveHistory(row(4, 5, "noPermission")).ok());
    // Status 3 when the store closes becomes status 4 with the reason "stopped" at the next start.
    ASSERT_TRUE(first.AddHistory(row(5, 3, "")).ok());  // running when the program was killed
    ASSERT_TRUE(first.AddHistory(row(6, 7, "fileChanged")).ok());
  }
  sqlite::Store again(velmo_test::TestStoreOptions(dir.path(), kKey));
  ASSERT_TRUE(again.Open().ok());
  // history id, status and reason after the restart
  const std::map<int64_t, std::pair<int, std::string>> want{
      {1, {5, "hostGone"}},     {2, {2, ""}},        {3, {2, ""}},
      {4, {5, "noPermission"}}, {5, {4, "stopped"}}, {6, {7, "fileChanged"}},
  };
  const auto reasons = [](const std::vector<common::DownLoadHistory>& rows) {
    std::map<int64_t, std::pair<int, std::string>> got;
    for (const auto& h : rows) got[h.HistoryId] = {h.Status, h.Reason};
    return got;
  };
  EXPECT_EQ(reasons(again.QueryDownloadHistoryList("", {}, 1, 10, 0).DownLoadHistory), want);
  EXPECT_EQ(reasons(again.QueryDownloadHistoryIds({501, 502, 503, 504, 505, 506})), want);

  // Deleting rows 1 and 6 takes their reasons with them. Resetting row 4 drops its reason, so only
  // row 5's "stopped" remains.
  ASSERT_TRUE(again.DeleteHistory({1, 6}).ok());
  ASSERT_TRUE(again.ResetHistory(4).ok());
  EXPECT_EQ(RawReader(again.Path()).Rows("select history_id,reason from download_reason"),
            (std::vector<std::vector<std::string>>{{"5", "stopped"}}));
  EXPECT_THAT(Logged(), ElementsAre());
}

// ---------------------------------------------------------------------------------------------
// Interoperability with the sqlcipher command-line tool

using velmo_test::CliRun;

CliRun RunCli(const std::string& db, const std::string& sql) {
  // Runs the sqlcipher command-line tool on the file with the given script. The result carries the
  // exit status and the tool's output.
  return velmo_test::RunSqlcipherCli(db, sql);
}

// Splits the output at newlines. getline drops the final newline, so no empty last entry is added.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class StoreCli : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    // A build with an empty tool path skips these tests instead of failing them.
    if (std::string(VELMO_SQLCIPHER_CLI).empty()) GTEST_SKIP() << "no sqlcipher tool";
  }
  std::string Path() const { return dir_.path() + "/kivra_share.dll"; }

  // Makes the store file with the tool: the key, the creation script and one share row.
  void CreateWithCli(const std::string& keyLiteral) {
    // The script sets the key first, then runs the program's own creation script, then inserts one
    // share row with explicit times.
    auto run =
        RunCli(Path(), "PRAGMA key = " + keyLiteral + ";\n" + std::string(sqlite::kCreationScript) +
                           "insert into share (share_id,title,local_path,ext,size,"
                           "expire_time,create_time,update_time) values (42,'cli.txt',"
                           "'/x/cli.txt','.txt',5,0,'2025-03-28 17:28:37',"
                           "'2025-03-28 17:28:37');\n");
    ASSERT_EQ(run.status, 0) << run.out;
  }

  TempDir dir_;
};

TEST_F(StoreCli, VelmoFileOpensInTheTool) {
  const std::array<std::tuple<std::string, std::string>, 2> keys{{
      {kKey, std::string("'") + kKey + "'"},
      {R"(q"u'o)", R"('q"u''o')"},  // SQL literal of the same passphrase
  }};
  for (const auto& [key, literal] : keys) {
    // Each key starts from a new file, since a file keyed with the first key cannot be opened with
    // the second.
    fs::remove(Path());
    // The store is built from just the folder and the key, not through the helper for test
    // options.
    sqlite::Store store({dir_.path(), key});
    ASSERT_TRUE(store.Open().ok()) << key;
    auto run = RunCli(Path(), "PRAGMA key = " + literal +
                                  ";\nselect type||' '||name from sqlite_master where name not "
                                  "like 'sqlite_autoindex_%' order by 1;\n"
                                  "select nick||'|'||last_share_folder||'|'||qr_time||'|'||"
                                  "download_routine from profile;\n");
    EXPECT_EQ(run.status, 0) << key;
    const std::vector<std::string> expected{"ok",
                                            "index download_history_status",
                                            "index download_history_title",
                                            "index share_ext",
                                            "index share_title",
                                            "table download_history",
                                            "table download_reason",
                                            "table profile",
                                            "table settings",
                                            "table share",
                                            "trigger download_reason_follows_row",
                                            "||0|3"};
    EXPECT_EQ(Lines(run.out), expected) << key;
  }
}

TEST_F(StoreCli, ToolFileOpensInVelmoWithRowsIntact) {
  CreateWithCli(std::string("'") + kKey + "'");
  sqlite::Store store({dir_.path(), kKey});
  ASSERT_TRUE(store.Open().ok());
  auto shares = store.QueryShareList("", "192.168.1.9");
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].ShareId, 42);
  EXPECT_EQ(shares[0].Title, "cli.txt");
  EXPECT_EQ(shares[0].LocalPath, "/x/cli.txt");
  EXPECT_EQ(shares[0].Size, 5);
  // The tool wrote "2025-03-28 17:28:37", which reads back as the same time in RFC 3339 UTC form.
  EXPECT_EQ(shares[0].UpdateTime.ToRfc3339(), "2025-03-28T17:28:37Z");
  EXPECT_EQ(store.QueryProfile().DownloadRoutine, 3);
  EXPECT_THAT(Logged(), ElementsAre());
}

TEST_F(StoreCli, WrongKeyFailsAndLeavesTheFileUnchanged) {
  const std::array<bool, 2> madeByTool{false, true};
  for (bool byTool : madeByTool) {
    fs::remove(Path());
    sink_->Clear();
    if (byTool) {
      // One pass uses a file made by the tool, the other a file made by the store. Both are keyed
      // with kKey.
      CreateWithCli(std::string("'") + kKey + "'");
    } else {
      sqlite::Store maker({dir_.path(), kKey});
      ASSERT_TRUE(maker.Open().ok());
    }
    const std::string before = ReadBytes(Path());
    const auto filesBefore = ListDir(dir_.path());
    ASSERT_FALSE(before.empty());

    sqlite::Store store({dir_.path(), kOtherKey});
    auto err = store.Open();
    EXPECT_TRUE(err) << byTool;
    EXPECT_FALSE(store.DbReady());
    EXPECT_EQ(store.State(), sqlite::OpenState::kFailed);
    // The log holds exactly this one line, with the library's own message after the prefix.
    EXPECT_THAT(Logged(), ElementsAre("打开数据库错误：file is not a database")) << byTool;
    // With the store failed, queries return empty results.
    EXPECT_TRUE(store.QueryShareList("", "10.0.0.1").empty());
    EXPECT_TRUE(ReadBytes(Path()) == before) << "file changed, made by tool: " << byTool;
    EXPECT_EQ(ListDir(dir_.path()), filesBefore);
    // Neither key may appear in any logged line.
    for (const auto& line : Logged()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(kOtherKey)));
      EXPECT_THAT(line, ::testing::Not(HasSubstr(kKey)));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Exec and the queries, on one store shared by the suite

struct HistoryRow {
  int64_t historyId;
  int64_t shareId;
  std::string title;
  // Insert writes an empty ext and then changes it to NULL through the raw connection.
  std::optional<std::string> ext;  // nullopt: NULL
  std::string updateTime;
};

class StoreQueries : public LoggingTest {
 protected:
  static void SetUpTestSuite() {
    // The open error is kept instead of asserted here, so that each test reports it in its SetUp
    // with the error's text.
    dir_ = std::make_unique<TempDir>();
    store_ = std::make_unique<sqlite::Store>(velmo_test::TestStoreOptions(dir_->path(), kKey));
    openError_ = store_->Open();
    // The raw reader is made only when the open worked, since it needs a finished store file.
    if (openError_.ok()) raw_ = std::make_unique<RawReader>(store_->Path());
  }
  static void TearDownTestSuite() {
    // The reader and the store are closed first, and the folder is removed last.
    raw_.reset();
    store_.reset();
    dir_.reset();
  }

  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_TRUE(openError_.ok()) << openError_.text();
    // Each test starts from empty tables and one freshly seeded profile row, matching the seed a
    // new store gets.
    for (const char* sql :
         {"delete from download_history", "delete from share", "delete from profile",
          "delete from settings", "insert into profile values ('', '', 0, 3, CURRENT_TIMESTAMP)"})
      ASSERT_TRUE(raw().Run(sql).ok()) << sql;
    // Clears the log, so lines from the reset above never count against the test.
    sink_->Clear();
  }

  static sqlite::Store& store() { return *store_; }
  static RawReader& raw() { return *raw_; }

  static void Insert(const HistoryRow& r) {
    // Every row inserted this way has status 3 and the download layout of HistoryRecord. Only id,
    // share id, title, ext and time vary.
    common::DownLoadHistory h = HistoryRecord(r.historyId, r.shareId, r.title, 3, r.updateTime);
    h.Ext = r.ext.value_or("");
    auto err = store_->AddHistory(h);
    ASSERT_TRUE(err.ok()) << err.text();
    // No version of the program writes a NULL ext; a file edited by hand can hold one.
    if (!r.ext) {
      ASSERT_TRUE(
          raw().Run("update download_history set ext=NULL where history_id=?", {r.historyId}).ok());
    }
  }

  static std::vector<int64_t> Ids(const common::DownLoadHistoryList& list) {
    std::vector<int64_t> ids;
    for (const auto& h : list.DownLoadHistory) ids.push_back(h.HistoryId);
    return ids;
  }

  // Both ends are included, counting down. For example, Range(35, 21) gives the 15 ids 35, 34, …
  // 21.
  static std::vector<int64_t> Range(int64_t from, int64_t downTo) {
    std::vector<int64_t> ids;
    for (int64_t i = from; i >= downTo; --i) ids.push_back(i);
    return ids;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<sqlite::Store> store_;
  static std::unique_ptr<RawReader> raw_;
  static base::Error openError_;
};

std::unique_ptr<TempDir> StoreQueries::dir_;
std::unique_ptr<sqlite::Store> StoreQueries::store_;
std::unique_ptr<RawReader> StoreQueries::raw_;
base::Error StoreQueries::openError_;

TEST_F(StoreQueries, HistoryPagesNewestFirstWithTheTotalOfAllMatches) {
  // 35 downloads, the newest with the highest id, inserted out of time order; 5 uploads.
  for (int i = 1; i <= 35; ++i) {
    // 13 and 35 have no common factor, so i from 1 to 35 hits each id from 1 to 35 once, out of
    // order. For example, i = 1 gives 14 and i = 2 gives 27. Minute(id) makes a higher id newer.
    int id = (i * 13) % 35 + 1;
    Insert({id, 1000 + id, "file" + std::to_string(id) + ".txt", ".txt", Minute(id)});
  }
  // Share id 0 marks these five rows as uploads. They must never appear among the 35 downloads.
  for (int i = 101; i <= 105; ++i) Insert({i, 0, "upload.txt", ".txt", Minute(i)});

  const std::vector<std::tuple<int64_t, int64_t, std::vector<int64_t>>> pages{
      {15, 0, Range(35, 21)},
      {15, 1, Range(20, 6)},
      {15, 2, Range(5, 1)},
      {15, 3, {}},
      {0, 0, {}},  // no rows, full total
      {-1, 0, {}},
      {15, -1, {}},
      {-15, -2, {}},
      {std::numeric_limits<int64_t>::max(), 2, {}},
  };
  for (const auto& [size, index, ids] : pages) {
    auto list = store().QueryDownloadHistoryList("", {}, 1, size, index);
    EXPECT_EQ(Ids(list), ids) << size << "/" << index;
    EXPECT_EQ(list.Total, 35) << size << "/" << index;
  }
  // Flag 0 asks for uploads: only the five rows with share id 0, newest first.
  auto uploads = store().QueryDownloadHistoryList("", {}, 0, 15, 0);
  EXPECT_EQ(Ids(uploads), Range(105, 101));
  EXPECT_EQ(uploads.Total, 5);
  EXPECT_THAT(Logged(), ElementsAre());
}

TEST_F(StoreQueries, HistoryFiltersBindTitleAndExtensions) {
  const std::vector<HistoryRow> rows{
      {1, 11, "it's.txt", ".txt", Minute(1)},   {2, 12, "its.txt", ".txt", Minute(2)},
      {3, 13, "100%.md", ".md", Minute(3)},     {4, 14, "100 percent.md", ".md", Minute(4)},
      {5, 15, "a_b.pdf", ".pdf", Minute(5)},    {6, 16, "axb.pdf", ".pdf", Minute(6)},
      {7, 17, "README.TXT", ".TXT", Minute(7)}, {8, 0, "it's upload.txt", ".txt", Minute(8)},
  };
  for (const auto& r : rows) Insert(r);

  const std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<int64_t>>> cases{
      {"'", {}, {1}},
      {"it's", {}, {1}},
      {"%", {}, {7, 6, 5, 4, 3, 2, 1}},  // the user's % is a wildcard
      {"100%", {}, {4, 3}},
      {"a_b", {}, {6, 5}},      // and so is _
      {"readme", {}, {7}},      // ASCII letters in either case
      {"' or '1'='1", {}, {}},  // stays a value
      {"", {".txt", ".md"}, {4, 3, 2, 1}},
      {"", {".pdf"}, {6, 5}},
      {"", {".txt'", ".md"}, {4, 3}},
      {"100", {".md", ".pdf"}, {4, 3}},
      {"its", {".md"}, {}},
  };
  for (const auto& [title, exts, ids] : cases) {
    auto list = store().QueryDownloadHistoryList(title, exts, 1, 15, 0);
    EXPECT_EQ(Ids(list), ids) << title;
    EXPECT_EQ(list.Total, static_cast<int64_t>(ids.size())) << title;
  }
  // The same title among uploads only finds the upload.
  EXPECT_EQ(Ids(store().QueryDownloadHistoryList("it's", {}, 0, 15, 0)), std::vector<int64_t>{8});
  // Any non-zero flag means downloads.
  EXPECT_EQ(store().QueryDownloadHistoryList("", {}, 255, 15, 0).Total, 7);
  EXPECT_THAT(Logged(), ElementsAre());
}

TEST_F(StoreQueries, HistoryRowsFillEveryField) {
  common::DownLoadHistory written;
  // A history id above 32 bits must survive the write and the read.
  written.HistoryId = int64_t{1} << 40;
  written.Share.ShareId = 77;
  written.Title = "t.bin";
  written.LocalPath = "/l/t.bin";
  written.Ip = "10.1.2.3";
  written.Ext = ".bin";
  written.Size = 900;
  written.Finish = 450;
  written.Status = 5;
  written.CreateTime = Time("2025-03-28 17:28:37");
  written.UpdateTime = Time("2025-03-29 08:00:01");
  ASSERT_TRUE(store().AddHistory(written).ok());
  auto page = store().QueryDownloadHistoryList("", {}, 1, 15, 0).DownLoadHistory;
  // Asks by share id, giving the latest row of share 77, which here is the only row.
  auto byId = store().QueryDownloadHistoryIds({77});
  // Of the nested share only its id is stored.
  EXPECT_THAT(page, ElementsAre(written));
  EXPECT_THAT(byId, ElementsAre(written));
  // Beyond equality, the creation time must read back as this exact RFC 3339 text.
  EXPECT_EQ(page.at(0).CreateTime.ToRfc3339(), "2025-03-28T17:28:37Z");
}

// Each write changes its own row and fields and nothing else; what the queries give back is
// the record as written.
TEST_F(StoreQueries, TypedWritesReadBackAsRecords) {
  const common::DownLoadHistory first = HistoryRecord(1, 500, "a.txt", 1, Minute(1));
  const common::DownLoadHistory other = HistoryRecord(2, 600, "b.txt", 2, Minute(2));
  ASSERT_TRUE(store().AddHistory(first).ok());
  ASSERT_TRUE(store().AddHistory(other).ok());

  // A save stores the fields a download changes; share id and creation time stay.
  common::DownLoadHistory saved = first;
  saved.Share.ShareId = 999;
  saved.CreateTime = Time("2030-01-01 00:00:00");
  saved.Title = "a(1).txt";
  saved.LocalPath = "/down/a(1).txt";
  saved.Ip = "10.0.0.7";
  saved.Ext = ".md";
  saved.Size = 4000;
  saved.Finish = 4000;
  saved.Status = common::kStatusComplete;
  saved.UpdateTime = Time(Minute(9));
  ASSERT_TRUE(store().SaveHistory(saved).ok());
  common::DownLoadHistory expected = saved;
  // SaveHistory leaves the stored share id and creation time as they were, so the expected record
  // takes them from the first write.
  expected.Share.ShareId = first.Share.ShareId;
  expected.CreateTime = first.CreateTime;
  EXPECT_THAT(store().QueryDownloadHistoryList("", {}, 1, 15, 0).DownLoadHistory,
              ElementsAre(expected, other));

  ASSERT_TRUE(store().ResetHistory(1).ok());
  // Reset puts the row back to no status with nothing fetched. Every other field stays as saved.
  expected.Status = common::kStatusNone;
  expected.Finish = 0;
  EXPECT_THAT(store().QueryDownloadHistoryIds({500}), ElementsAre(expected));

  // An id with no row is ignored, and an empty list deletes nothing. Both count as success.
  ASSERT_TRUE(store().DeleteHistory({1, 12345}).ok());
  ASSERT_TRUE(store().DeleteHistory({}).ok());
  EXPECT_THAT(store().QueryDownloadHistoryList("", {}, 1, 15, 0).DownLoadHistory,
              ElementsAre(other));

  const common::Share a = ShareRecord(10, "a.txt", 5), b = ShareRecord(20, "b.txt", 6);
  const common::Share c = ShareRecord(30, "c.txt", 7);
  for (const auto& share : {a, b, c}) ASSERT_TRUE(store().AddShare(share).ok());
  ASSERT_TRUE(store().SetShareExpiry(20, 1800000000).ok());
  ASSERT_TRUE(store().DeleteShares({10, 30}).ok());
  common::Share expectedB = b;
  expectedB.ExpireTime = 1800000000;
  // The share table has no address column: the list fills Ip from the host address the caller
  // passes.
  expectedB.Ip = "10.0.0.1";
  // Shares 10 and 30 are gone. Share 20 remains with the new expiry.
  EXPECT_THAT(store().QueryShareList("", "10.0.0.1"), ElementsAre(expectedB));

  ASSERT_TRUE(store().SetNick("书房").ok());
  EXPECT_EQ(store().QueryProfile().Nick, "书房");
  EXPECT_THAT(Logged(), ElementsAre());
}

TEST_F(StoreQueries, HistoryIdsGiveTheLatestRowPerShare) {
  Insert({1, 500, "old.txt", ".txt", Minute(10)});
  // Share 500's newest row by update time is id 2, not the highest id 3. The latest row is chosen
  // by time.
  Insert({2, 500, "newest.txt", ".txt", Minute(30)});
  Insert({3, 500, "middle.txt", ".txt", Minute(20)});
  Insert({4, 600, "only.txt", ".txt", Minute(5)});
  Insert({5, 700, "other.txt", ".txt", Minute(50)});

  const std::vector<std::tuple<std::vector<int64_t>, std::set<int64_t>>> cases{
      {{500}, {2}},      {{500, 600}, {2, 4}},
      {{600, 999}, {4}},  // an id without rows adds nothing
      {{999}, {}},       {{}, {}},
  };
  for (const auto& [shareIds, historyIds] : cases) {
    std::set<int64_t> got;
    for (const auto& h : store().QueryDownloadHistoryIds(shareIds)) got.insert(h.HistoryId);
    // The result is compared as a set, so the order of rows from different shares is not checked.
    EXPECT_EQ(got, historyIds) << shareIds.size();
  }
  EXPECT_THAT(Logged(), ElementsAre());
}

TEST_F(StoreQueries, ShareListCarriesThisHostsAddress) {
  const std::vector<std::tuple<int64_t, std::string, int64_t>> shares{
      {30, "b'quote.txt", 0}, {10, "a.txt", 1700000000}, {20, "C.TXT", -5}};
  for (const auto& [id, title, expire] : shares) {
    common::Share share = ShareRecord(id, title, id * 10, expire);
    share.UpdateTime = Time("2025-03-28 18:00:00");
    ASSERT_TRUE(store().AddShare(share).ok());
  }

  auto all = store().QueryShareList("", "192.168.7.20");
  ASSERT_EQ(all.size(), 3u);
  std::vector<int64_t> order;
  for (const auto& s : all) {
    order.push_back(s.ShareId);
    EXPECT_EQ(s.Ip, "192.168.7.20");
    EXPECT_EQ(s.LocalPath, "/s/" + s.Title);
    EXPECT_EQ(s.Ext, ".txt");
    EXPECT_EQ(s.Size, s.ShareId * 10);
    EXPECT_EQ(s.Sim, 0);
    EXPECT_EQ(s.CreateTime.ToRfc3339(), "2025-03-28T17:28:37Z");
    EXPECT_EQ(s.UpdateTime.ToRfc3339(), "2025-03-28T18:00:00Z");
  }
  // Inserted as 30, 10, 20, the shares come back in share id order.
  EXPECT_EQ(order, (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(all[0].ExpireTime, 1700000000);
  EXPECT_EQ(all[1].ExpireTime, -5);

  const std::vector<std::tuple<std::string, std::vector<int64_t>>> filters{
      {"'", {30}}, {"txt", {10, 20, 30}}, {"a.", {10}}, {"_", {10, 20, 30}}, {"zzz", {}}};
  for (const auto& [title, ids] : filters) {
    std::vector<int64_t> got;
    for (const auto& s : store().QueryShareList(title, "10.0.0.1")) got.push_back(s.ShareId);
    EXPECT_EQ(got, ids) << title;
  }
  EXPECT_THAT(Logged(), ElementsAre());
}

TEST_F(StoreQueries, ProfileReadsTheRowAndItsTimeAsRfc3339) {
  // Only the nick is written by the program; the other fields as another tool may leave them.
  ASSERT_TRUE(raw()
                  .Run("update profile set nick=?,last_share_folder=?,qr_time=?,"
                       "download_routine=?,update_time=?",
                       {"书房", "/home/u/文档", -1, 0, "2025-03-28 17:28:37"})
                  .ok());
  auto p = store().QueryProfile();
  EXPECT_EQ(p.Nick, "书房");
  EXPECT_EQ(p.LastShareFolder, "/home/u/文档");
  EXPECT_EQ(p.QrTime, -1);
  EXPECT_EQ(p.DownloadRoutine, 0);  // replacing 0 by 5 is start-up's business
  // The stored "2025-03-28 17:28:37" reads back as RFC 3339 UTC.
  EXPECT_EQ(p.UpdateTime, "2025-03-28T17:28:37Z");
}

// Rows written by another tool or an older version may hold NULL in any nullable column; such
// a column reads as empty text, 0 or an empty time, and the rest of the row (and every later
// row) is read as usual.
TEST_F(StoreQueries, NullColumnsReadAsEmptyOrZero) {
  ASSERT_TRUE(raw()
                  .Run("insert into share (share_id,title,local_path,ext,size,expire_time) "
                       "values (1,NULL,NULL,NULL,NULL,0)")
                  .ok());
  ASSERT_TRUE(raw()
                  .Run("insert into share (share_id,title,local_path,ext,size,expire_time) "
                       "values (2,'b.txt','/b.txt','.txt',4,0)")
                  .ok());
  auto shares = store().QueryShareList("", "10.0.0.1");
  ASSERT_EQ(shares.size(), 2u);
  // Share 1 sorts first. Its NULL text and size columns read as empty text and 0.
  EXPECT_EQ(shares[0].ShareId, 1);
  EXPECT_EQ(shares[0].Title, "");
  EXPECT_EQ(shares[0].LocalPath, "");
  EXPECT_EQ(shares[0].Ext, "");
  EXPECT_EQ(shares[0].Size, 0);
  EXPECT_EQ(shares[1].Title, "b.txt");

  // The history table declares only ext nullable; a file changed by hand can have more.
  Insert({1, 9, "a.txt", ".txt", Minute(3)});
  // Row 2's ext is set to NULL after the insert. By time the list order is 1, 2, 3, so the NULL
  // row sits in the middle with rows on both sides.
  Insert({2, 9, "b.txt", std::nullopt, Minute(2)});
  Insert({3, 9, "c.txt", ".txt", Minute(1)});
  auto list = store().QueryDownloadHistoryList("", {}, 1, 15, 0);
  EXPECT_EQ(Ids(list), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(list.Total, 3);
  EXPECT_EQ(list.DownLoadHistory[1].Ext, "");
  EXPECT_EQ(list.DownLoadHistory[1].Title, "b.txt");
  // Share 9's newest row is id 1 (minute 3), even though id 2 holds a NULL.
  auto latest = store().QueryDownloadHistoryIds({9});
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].HistoryId, 1);

  // download_routine is untouched and keeps the seed's 3. qr_time gets 9, so a read that stopped
  // at the NULL columns would show up.
  ASSERT_TRUE(raw().Run("update profile set nick=NULL, last_share_folder=NULL, qr_time=9").ok());
  auto p = store().QueryProfile();
  EXPECT_EQ(p.Nick, "");
  EXPECT_EQ(p.LastShareFolder, "");
  EXPECT_EQ(p.QrTime, 9);  // read after the NULL columns
  EXPECT_EQ(p.DownloadRoutine, 3);
  EXPECT_THAT(Logged(), ElementsAre());
}

// Integer and truth-value settings of the tests' own; the program's keys are named in
// sqlite/settings.h.
constexpr sqlite::SettingKey<int64_t> kCountKey{"test_count"};
// A truth-value key of the tests' own, alongside the integer key above.
constexpr sqlite::SettingKey<bool> kFlagKey{"test_flag"};

TEST_F(StoreQueries, SettingsGiveWhatWasSetOrTheCallersDefault) {
  // Settings read and write through the suite's open store. Each test starts with the settings
  // table empty.
  sqlite::StoredSettings settings(store());
  // Nothing stored: the caller's default.
  EXPECT_EQ(settings.Get(sqlite::setting::kLanguage, "zh-CN"), "zh-CN");
  EXPECT_EQ(settings.Get(kCountKey, 7), 7);
  EXPECT_TRUE(settings.Get(kFlagKey, true));
  // With nothing stored, the flag's result is the default in both directions.
  EXPECT_FALSE(settings.Get(kFlagKey, false));
  EXPECT_EQ(settings.Get(sqlite::setting::kAdapters, {"eth0"}), std::vector<std::string>{"eth0"});

  // Set, then set again: the last value wins.
  const std::vector<std::string> adapters{"eth0", "wl\"an\\0", "网卡"};
  ASSERT_TRUE(settings.Set(sqlite::setting::kLanguage, "en").ok());
  ASSERT_TRUE(settings.Set(sqlite::setting::kLanguage, "zh-CN").ok());
  // The smallest int64 must round-trip exactly.
  ASSERT_TRUE(settings.Set(kCountKey, std::numeric_limits<int64_t>::min()).ok());
  ASSERT_TRUE(settings.Set(kFlagKey, false).ok());
  ASSERT_TRUE(settings.Set(sqlite::setting::kAdapters, adapters).ok());
  ASSERT_TRUE(settings.Set(sqlite::setting::kRememberedHosts, {}).ok());
  EXPECT_EQ(settings.Get(sqlite::setting::kLanguage, ""), "zh-CN");
  EXPECT_EQ(settings.Get(kCountKey, 0), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(settings.Get(kFlagKey, true));
  EXPECT_EQ(settings.Get(sqlite::setting::kAdapters, {}), adapters);
  // An empty list set explicitly reads back as empty, not as the caller's default.
  EXPECT_EQ(settings.Get(sqlite::setting::kRememberedHosts, {"x"}), std::vector<std::string>{});

  // Values that are not of the key's type (a file edited by hand, another version) read as the
  // default.
  const std::array<std::tuple<const char*, const char*>, 8> misfits{{
      {"test_count", "12abc"},
      {"test_count", ""},
      {"test_flag", "yes"},
      {"test_flag", "2"},
      {"adapters", "not json"},
      {"adapters", "{\"a\":1}"},
      {"adapters", "[\"eth0\", 1]"},
      {"adapters", "\"eth0\""},
  }};
  for (const auto& [key, text] : misfits) {
    // Only the one bad row exists, so the other two keys are simply missing. All three reads must
    // give their defaults either way.
    ASSERT_TRUE(raw().Run("delete from settings").ok());
    ASSERT_TRUE(
        raw().Run("insert or replace into settings (key,value) values (?,?)", {key, text}).ok());
    EXPECT_EQ(settings.Get(kCountKey, 5), 5) << key << "=" << text;
    EXPECT_TRUE(settings.Get(kFlagKey, true)) << key << "=" << text;
    EXPECT_EQ(settings.Get(sqlite::setting::kAdapters, {"d"}), std::vector<std::string>{"d"})
        << key << "=" << text;
  }
  EXPECT_THAT(Logged(), ElementsAre());
}

// The column reads on their own: NULL gives the zero value of every target type; values that
// do not fit still fail.
TEST_F(StoreQueries, ColumnReadsOfNullAndOfValuesThatDoNotFit) {
  // A connection of its own to the suite's file. create=false opens the existing file only.
  auto lease = sqlite::Connection::Open(velmo_test::TestConnectionSettings(store().Path(), kKey),
                                        /*create=*/false);
  ASSERT_TRUE(lease.ok()) << lease.error().text();
  // The columns are NULL, 70000 (above uint16's 65535), -1 (below uint8's 0), text and a real
  // number.
  auto st = sqlite::Statement::Prepare(*lease.value(), "select NULL, 70000, -1, 'x', 2.5");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st.value().Next(), sqlite::Statement::Step::kRow);
  const sqlite::Statement& row = st.value();

  // Every target starts with a non-zero value, so the reads below show that NULL overwrites it
  // with zero or empty.
  int64_t i64 = 42;
  uint16_t u16 = 42;
  uint8_t u8 = 42;
  std::string text = "before";
  common::DateTime time = common::DateTime::Now();
  EXPECT_TRUE(row.IsNull(0));
  EXPECT_TRUE(row.Read(0, i64).ok());
  EXPECT_TRUE(row.Read(0, u16).ok());
  EXPECT_TRUE(row.Read(0, u8).ok());
  EXPECT_TRUE(row.Read(0, text).ok());
  EXPECT_TRUE(row.Read(0, time).ok());
  EXPECT_EQ(i64, 0);
  EXPECT_EQ(u16, 0);
  EXPECT_EQ(u8, 0);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(time.empty());

  // Column 9 does not exist in this five-column row.
  const std::array<std::tuple<int, const char*, std::function<base::Error()>>, 5> misfits{{
      {1, "out of range", [&] { return row.Read(1, u16); }},
      {2, "out of range", [&] { return row.Read(2, u8); }},
      {3, "not an integer", [&] { return row.Read(3, i64); }},
      {4, "not an integer", [&] { return row.Read(4, i64); }},
      {9, "no such column", [&] { return row.Read(9, text); }},
  }};
  for (const auto& [col, error, read] : misfits) {
    // IsNull reports false for each of these columns, column 9 included.
    EXPECT_FALSE(row.IsNull(col)) << col;
    EXPECT_THAT(read().text(), HasSubstr(error)) << col;
  }
}

// Runs a write on another thread, so that a write lock left held shows as a failure, not a
// hang.
base::Error WriteElsewhere(std::function<base::Error()> write) {
  // The promise is shared with the thread, so it stays alive if the wait below gives up first. The
  // detached thread can still set a value later without touching freed memory.
  auto done = std::make_shared<std::promise<base::Error>>();
  auto result = done->get_future();
  std::thread([write, done] { done->set_value(write()); }).detach();
  // A write blocked by a lock that was never released turns into this error after a minute,
  // instead of stopping the run.
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
    return base::Error("the write lock was not released");
  return result.get();
}

TEST_F(StoreQueries, FailingWriteIsLoggedReturnedAndReleasesTheLock) {
  ASSERT_TRUE(store().AddShare(ShareRecord(1, "x")).ok());
  ASSERT_TRUE(store().AddHistory(HistoryRecord(1, 5, "h", 2, Minute(1))).ok());
  const std::vector<std::tuple<const char*, std::function<base::Error()>, std::string>> failures{
      {"share id taken", [] { return store().AddShare(ShareRecord(1, "y")); },
       "UNIQUE constraint failed: share.share_id"},
      {"history id taken",
       [] { return store().AddHistory(HistoryRecord(1, 6, "g", 2, Minute(2))); },
       "UNIQUE constraint failed: download_history.history_id"},
  };
  int next = 100;
  for (const auto& [what, write, error] : failures) {
    sink_->Clear();
    auto err = write();
    EXPECT_THAT(err.text(), HasSubstr(error)) << what;
    // A failed write is logged once, with the Exec prefix and the same text it returns.
    EXPECT_THAT(Logged(), ElementsAre("sqlite.Exec：" + err.text())) << what;
    const int id = next++;
    // A fresh id for each pass (100, then 101). The write runs on another thread, so a lock left
    // held by the failed write shows as a timeout.
    auto ok = WriteElsewhere([id] { return store().AddShare(ShareRecord(id, "after")); });
    EXPECT_TRUE(ok.ok()) << what << ": " << ok.text();
  }
  // Both "after" shares were written, one per failure.
  EXPECT_EQ(store().QueryShareList("after", "10.0.0.1").size(), failures.size());

  // A table that has gone (a file damaged by another tool) fails every write to it.
  ASSERT_TRUE(raw().Run("alter table settings rename to settings_gone").ok());
  sink_->Clear();
  auto err = sqlite::StoredSettings(store()).Set(sqlite::setting::kLanguage, "en");
  EXPECT_THAT(err.text(), HasSubstr("no such table: settings"));
  EXPECT_THAT(Logged(), ElementsAre("sqlite.Exec：" + err.text()));
  ASSERT_TRUE(raw().Run("alter table settings_gone rename to settings").ok());
  // Once the table is back, a write from another thread succeeds, so the failed write did not keep
  // its lock.
  EXPECT_TRUE(WriteElsewhere([] {
                return sqlite::StoredSettings(store()).Set(sqlite::setting::kLanguage, "en");
              }).ok());
}

// The statement checks under every write: the values must match the placeholders, and one
// text is one statement.
TEST_F(StoreQueries, StatementsRefuseMismatchedValuesAndSecondStatements) {
  auto conn = sqlite::Connection::Open(velmo_test::TestConnectionSettings(store().Path(), kKey),
                                       /*create=*/false);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // Two values for one placeholder, a null for a NOT NULL column, two statements in one text, and
  // a misspelled keyword.
  const std::vector<std::tuple<std::string, std::vector<sqlite::Value>, std::string>> failures{
      {"insert into share (share_id) values (?)", {2, 3}, "expected 1 values, got 2"},
      {"insert into share (share_id,expire_time) values (?,?)",
       {5, nullptr},
       "NOT NULL constraint failed: share.expire_time"},
      {"update share set title='a'; delete from share", {}, "more than one statement"},
      {"selec 1", {}, "syntax error"},
  };
  for (const auto& [sql, values, error] : failures) {
    auto st = sqlite::Statement::Prepare(*conn.value(), sql);
    // The error comes from Prepare or Bind. Run is tried only if neither failed.
    base::Error err = st.ok() ? st.value().Bind(values) : st.error();
    if (!err) err = st.value().Run();
    EXPECT_THAT(err.text(), HasSubstr(error)) << sql;
  }
}

TEST_F(StoreQueries, WritesStoreValuesVerbatim) {
  // The text must be stored as a value, not run as SQL. The query below proves the share table
  // still exists.
  const std::string hostile = "x'); drop table share; --";
  common::Share share = ShareRecord(1, hostile, 2, 1);
  // An empty ext must come back as an empty ext.
  share.Ext = "";
  ASSERT_TRUE(store().AddShare(share).ok());
  ASSERT_TRUE(store().SetNick(hostile).ok());
  // Ip is set only on the expected record, since the list fills it from the host argument.
  share.Ip = "10.0.0.1";
  EXPECT_THAT(store().QueryShareList("", "10.0.0.1"), ElementsAre(share));
  EXPECT_EQ(store().QueryProfile().Nick, hostile);
}

// Readers opening new pooled connections while a write held its lock once failed at once with
// "database is locked": the busy timeout was set after a pragma that already reads the file.
TEST_F(StoreQueries, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 4, kRows = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRows; ++i) {
        // The ids run from 1 to 100 with no overlap between threads (thread t writes t*25+1 to
        // t*25+25).
        int id = t * kRows + i + 1;
        Insert({id, id, "c" + std::to_string(id), ".c", Minute(id)});
        // Queries run between writes on the same threads, so readers open connections while
        // another thread holds the write lock.
        store().QueryDownloadHistoryList("c", {".c"}, 1, 15, 0);
        store().QueryDownloadHistoryIds({id});
        store().QueryProfile();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = store().QueryDownloadHistoryList("", {}, 1, 15, 0);
  EXPECT_EQ(list.Total, kThreads * kRows);
  // Minute(id) makes higher ids newer, so the first page holds ids 100 down to 86.
  EXPECT_EQ(Ids(list), Range(kThreads * kRows, kThreads * kRows - 14));
  // No read or write may fail, because a failure would have logged a line.
  EXPECT_THAT(Logged(), ElementsAre());
}

// ---------------------------------------------------------------------------------------------
// The connection pool

class StorePool : public LoggingTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    // One file is created for the whole suite. Every pool below opens connections to it without
    // creating it.
    createError_ = sqlite::CreatDB(velmo_test::TestConnectionSettings(Path(), kKey));
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_TRUE(createError_.ok()) << createError_.text();
  }

  static std::string Path() { return dir_->path() + "/pool.db"; }

  sqlite::PoolOptions Options(int maxOpen, int maxIdle) {
    sqlite::PoolOptions options;
    options.connection = velmo_test::TestConnectionSettings(Path(), kKey);
    options.maxOpen = maxOpen;
    options.maxIdle = maxIdle;
    // The pool reads time from the fixture, so tests move the clock by hand instead of waiting.
    // The clock starts at the zero time point.
    options.now = [this] { return now_; };
    return options;
  }

  // Temporary tables belong to one connection: a marker tells connections apart.
  static void Mark(sqlite::Connection& conn) {
    // A temporary table is seen only by the connection that made it, so it marks one connection.
    ASSERT_TRUE(conn.ExecScript("create temp table marker (x)").ok());
  }
  static bool Marked(sqlite::Connection& conn) {
    // The select fails on any connection without the marker table.
    return conn.ExecScript("select * from temp.marker").ok();
  }

  std::chrono::steady_clock::time_point now_{};
  static std::unique_ptr<TempDir> dir_;
  static base::Error createError_;
};

std::unique_ptr<TempDir> StorePool::dir_;
base::Error StorePool::createError_;

TEST_F(StorePool, ReusesAReturnedConnection) {
  sqlite::ConnectionPool pool(Options(10, 5));
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease.ok()) << lease.error().text();
    // The marker is made while the lease is held. Destroying the lease at the end of the scope
    // returns the connection to the pool.
    Mark(*lease.value());
  }
  EXPECT_EQ(pool.IdleCount(), 1);
  auto again = pool.Acquire();
  ASSERT_TRUE(again.ok());
  // The marker shows the second acquire got the same connection back. The open count stays at 1.
  EXPECT_TRUE(Marked(*again.value()));
  EXPECT_EQ(pool.OpenCount(), 1);
}

TEST_F(StorePool, KeepsAtMostMaxIdle) {
  sqlite::ConnectionPool pool(Options(4, 2));
  {
    std::vector<sqlite::ConnectionPool::Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto lease = pool.Acquire();
      ASSERT_TRUE(lease.ok());
      // Three leases are held at once, so three connections are open.
      leases.push_back(std::move(lease).value());
    }
    EXPECT_EQ(pool.OpenCount(), 3);
  }
  // With a limit of 2 idle, the third connection returned is closed instead of kept.
  EXPECT_EQ(pool.IdleCount(), 2);
  EXPECT_EQ(pool.OpenCount(), 2);
}

TEST_F(StorePool, WaitsWhenMaxOpenAreLent) {
  sqlite::ConnectionPool pool(Options(1, 1));
  // With maxOpen 1, this lease holds the only connection the pool may open.
  auto held = pool.Acquire();
  ASSERT_TRUE(held.ok());
  Mark(*held.value());

  std::promise<bool> gotMarked;
  std::thread waiter([&] {
    auto lease = pool.Acquire();
    // This acquire blocks until the held lease is returned. The marker then shows the waiter got
    // that same connection.
    gotMarked.set_value(lease.ok() && Marked(*lease.value()));
  });
  while (pool.WaitingCount() == 0) std::this_thread::yield();
  EXPECT_EQ(pool.OpenCount(), 1);
  // Assigning an empty lease returns the held connection to the pool, which wakes the waiter.
  held = sqlite::ConnectionPool::Lease();  // return it
  waiter.join();
  EXPECT_TRUE(gotMarked.get_future().get());
  EXPECT_EQ(pool.OpenCount(), 1);
}

TEST_F(StorePool, RetiresConnectionsAtTheirLifetime) {
  sqlite::ConnectionPool pool(Options(10, 5));
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease.ok());
    Mark(*lease.value());
    // 14399 seconds is one second short of four hours.
    now_ += std::chrono::seconds(14399);
  }
  EXPECT_EQ(pool.IdleCount(), 1);  // not yet four hours old
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease.ok());
    EXPECT_TRUE(Marked(*lease.value()));
    // The connection reaches four hours (14400 s) while lent out. It is closed when returned, not
    // put back as idle.
    now_ += std::chrono::seconds(1);
  }
  EXPECT_EQ(pool.IdleCount(), 0);  // closed when released at four hours
  EXPECT_EQ(pool.OpenCount(), 0);

  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease.ok());
    // No marker, so this is a newly opened connection.
    EXPECT_FALSE(Marked(*lease.value()));
    Mark(*lease.value());
  }
  // The idle connection passes its lifetime while waiting. The next acquire closes it and opens a
  // new one, so only one stays open.
  now_ += std::chrono::hours(5);  // aged while idle: replaced on the next acquire
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease.ok());
  EXPECT_FALSE(Marked(*lease.value()));
  EXPECT_EQ(pool.OpenCount(), 1);
}

TEST_F(StorePool, MissingFileIsAnErrorNotANewDatabase) {
  auto options = Options(2, 2);
  // The pool opens connections without creating the file, so this path must stay absent.
  options.connection.path = dir_->path() + "/missing.db";
  sqlite::ConnectionPool pool(options);
  auto lease = pool.Acquire();
  EXPECT_FALSE(lease.ok());
  // The failed open is not counted as an open connection.
  EXPECT_EQ(pool.OpenCount(), 0);
  EXPECT_FALSE(fs::exists(options.connection.path));
}

}  // namespace
