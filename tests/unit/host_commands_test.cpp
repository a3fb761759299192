/*
 * Tests app::HostCommands, the host-level commands a page calls, through a real App built over a
 * store in a temporary folder, a shared ProcessState, and fakes for the group announcer and for
 * host synchronisation. The fixture keeps the state and the store across MakeApp calls, so a
 * rebuilt App sees what the previous one left. That is how remembered hosts are checked across a
 * restart. Events sent to the page and log lines are recorded, so tests can assert on what each
 * was told. The free functions PhoneLink and IsDottedIpv4 are tested directly.
 */
#include "app/host_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/limits.h"
#include "common/peer_view.h"
#include "common/records_json.h"
#include "common/util.h"
#include "lanHttp/signing.h"
#include "lanNet/announcer.h"
#include "lanNet/messages.h"
#include "protocol/protocol.h"
#include "raw_store.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "Kq82#pLm!z7Rw0$tYb3&Nc5Hv";
// The signing key is fixed, so tests can recompute every signature and check it with
// lanHttp::headAuth.
constexpr const char* kSignKey = "abcdefghijklmnopq";
// The address this host reports for itself. Phone links and the own-host entry use it, and the
// adapter-list test treats it as eth0's address.
constexpr const char* kOwnIp = "10.1.2.3";

// Records the group messages; each answers with `failWith` (empty: success).
class FakeAnnouncer : public lanNet::Announcer {
 public:
  base::Error JoinGroup() override { return Record("join"); }
  void RepeatJoin() override { Record("repeat"); }
  base::Error LeaveGroup() override { return Record("leave"); }
  base::Error NewShare(const common::Share& share) override {
    return Record("new " + std::to_string(share.ShareId));
  }
  base::Error DelShare(int64_t shareId) override {
    return Record("del " + std::to_string(shareId));
  }
  base::Error EditHostName(std::string_view nick) override {
    return Record("rename " + std::string(nick));
  }

  std::vector<std::string> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Set before the call under test; it applies to every later message until changed.
  std::string failWith;

 private:
  // Each message is recorded even when it fails, so tests can tell that sending was tried apart
  // from whether it succeeded.
  base::Error Record(std::string message) {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(message));
    return failWith.empty() ? base::Error() : base::Error(failWith);
  }
  mutable std::mutex mutex_;  // guards sent_
  std::vector<std::string> sent_;
};

// Answers every synchronisation with `reply`, waiting or not, remembering whom it was asked
// about.
class FakeHostSync : public lanNet::HostSync, public lanNet::HostExchange {
 public:
  base::Result<lanNet::HostSummary> SyncNewHost(const std::string& ip) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(ip);
    return reply;
  }
  // done runs on the caller's thread before ExchangeWith returns, and the address is logged
  // through SyncNewHost, so Asked covers both routes.
  void ExchangeWith(const std::string& ip, Done done) override { done(SyncNewHost(ip)); }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Defaults to an empty summary, meaning success.
  base::Result<lanNet::HostSummary> reply = lanNet::HostSummary{};

 private:
  mutable std::mutex mutex_;  // guards asked_
  std::vector<std::string> asked_;
};

class HostCommandsTest : public ::testing::Test {
 protected:
  // Open returns an error that tests false on success. The event sink is attached to state_ before
  // any App is built, so no event is missed.
  void SetUp() override {
    platform::SetLogSink(log_);
    ASSERT_FALSE(store_.Open());
    state_.SetHostIp(kOwnIp);
    state_.SetEventSink(&events_);
  }
  void TearDown() override {
    state_.SetEventSink(nullptr);
    // The log sink is set process-wide, so it is reset before log_ goes away with this fixture.
    platform::SetLogSink(nullptr);
  }

  // What Init leaves behind: this host's entry and the profile.
  void InstallOwnHost(const std::string& nick, int shares) {
    common::Profile profile;
    profile.Nick = nick;
    state_.SetLocalProfile(profile);
    // Share ids start at 9000, apart from the ids 100 and 200 that other hosts get in these tests.
    AddHost(kOwnIp, nick, shares, 9000);
  }

  // A host with `shares` shares titled "<firstId + i>.txt", ids counting up from firstId.
  void AddHost(const std::string& ip, const std::string& nick, int shares, int64_t firstId,
               const std::string& ext = ".txt") {
    common::HostData host{nick, ip, {}};
    for (int i = 0; i < shares; ++i) {
      common::Share share;
      share.ShareId = firstId + i;
      share.Title = std::to_string(firstId + i) + ext;
      share.Ext = ext;
      share.Ip = ip;
      host.Share.push_back(share);
    }
    // SetHost stores the whole entry under its address, replacing any earlier entry for it.
    state_.hostRegistry.SetHost(std::move(host));
  }

  void AddShare(const std::string& ip, int64_t id, const std::string& title,
                const std::string& ext) {
    common::Share share;
    share.ShareId = id;
    share.Title = title;
    share.Ext = ext;
    share.Ip = ip;
    // value() needs an entry for ip to exist already, so AddHost or InstallOwnHost must come
    // first. The entry is copied, extended and stored back whole.
    common::HostData host = state_.hostRegistry.GetHost(ip).value();
    host.Share.push_back(share);
    state_.hostRegistry.SetHost(std::move(host));
  }

  void AddHistory(int64_t historyId, int64_t shareId, int status, const std::string& updated) {
    common::DownLoadHistory row;
    row.HistoryId = historyId;
    row.Share.ShareId = shareId;
    row.Title = "t" + std::to_string(historyId);
    row.LocalPath = "/dl/" + std::to_string(historyId);
    row.Ip = "10.9.9.9";
    row.Ext = ".txt";
    row.Size = 100;
    row.Finish = 40;
    row.Status = static_cast<uint8_t>(status);
    row.CreateTime = *common::DateTime::FromStoreText("2026-01-01 10:00:00");
    row.UpdateTime = *common::DateTime::FromStoreText(updated);
    ASSERT_FALSE(store_.AddHistory(row));
  }

  // withAnnouncer_ and withSync_ are read only here, so tests change them before calling MakeApp
  // again. Rebuilding replaces app_ and commands_, while state_ and store_ carry over.
  app::App& MakeApp() {
    app::AppOptions options;
    options.RunPath = dir_.path();
    options.announcer = withAnnouncer_ ? &announcer_ : nullptr;
    options.hostSync = withSync_ ? &sync_ : nullptr;
    options.hostExchange = withSync_ ? &sync_ : nullptr;
    options.signKey = kSignKey;
    app_ = std::make_unique<app::App>(options, state_, store_, dialogs_);
    commands_ = std::make_unique<app::HostCommands>(*app_, 0ms);
    return *app_;
  }
  app::HostCommands& Commands() {
    // The App is built lazily, on first use, with whatever flags are set at that moment.
    if (!commands_) MakeApp();
    return *commands_;
  }

  static std::vector<int64_t> Ids(const common::DownLoadHistoryList& page) {
    std::vector<int64_t> ids;
    // Takes share ids rather than history ids, so it also works on pages of shares that were never
    // downloaded.
    for (const auto& record : page.DownLoadHistory) ids.push_back(record.Share.ShareId);
    return ids;
  }

  velmo_test::TempDir dir_;
  std::shared_ptr<velmo_test::RecordingLog> log_ = std::make_shared<velmo_test::RecordingLog>();
  velmo_test::RecordingEvents events_;
  sqlite::Store store_{velmo_test::TestStoreOptions(dir_.path(), kKey)};
  common::ProcessState state_;
  velmo_test::ScriptedDialogs dialogs_;
  FakeAnnouncer announcer_;
  FakeHostSync sync_;
  bool withAnnouncer_ = true;
  bool withSync_ = true;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<app::HostCommands> commands_;
};

TEST_F(HostCommandsTest, HostListGivesEachHostItsOwnMap) {
  InstallOwnHost("my-pc", 2);
  AddHost("10.1.2.4", "alpha", 5, 100);
  AddHost("10.1.2.5", "beta", 0, 200);
  // A blank or all-space search lists every host, this one included, with shareCount given as
  // text.
  for (const std::string search : {"", "   "}) {
    auto hosts = Commands().GetHostList(search);
    ASSERT_EQ(hosts.size(), 3u) << "'" << search << "'";
    std::map<std::string, std::pair<std::string, std::string>> byIp;
    for (const auto& host : hosts) byIp[host.at("ip")] = {host.at("nick"), host.at("shareCount")};
    EXPECT_EQ(byIp.at(kOwnIp), std::make_pair(std::string("my-pc"), std::string("2")));
    EXPECT_EQ(byIp.at("10.1.2.4"), std::make_pair(std::string("alpha"), std::string("5")));
    EXPECT_EQ(byIp.at("10.1.2.5"), std::make_pair(std::string("beta"), std::string("0")));
  }
}

TEST_F(HostCommandsTest, HostSearchKeepsSimilarNicksOnly) {
  InstallOwnHost("my-pc", 0);
  AddHost("10.1.2.4", "office-laptop", 1, 100);
  AddHost("10.1.2.5", "zzz", 1, 200);
  // Matching ignores case and goes by similarity: the nick in upper case finds only office-laptop,
  // and an unrelated string finds nothing.
  auto hosts = Commands().GetHostList("OFFICE-LAPTOP");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].at("ip"), "10.1.2.4");
  EXPECT_TRUE(Commands().GetHostList("qqqqqqqq").empty());
}

TEST_F(HostCommandsTest, HostSearchFindsAddressesAndWordsOfNicks) {
  InstallOwnHost("my-pc", 0);
  AddHost("10.1.2.4", "office-laptop", 1, 100);
  AddHost("10.1.2.5", "zzz", 1, 200);
  const struct {
    std::string search;
    std::vector<std::string> ips;
  } cases[] = {
      {"10.1.2.5", {"10.1.2.5"}},
      {"LAPTOP", {"10.1.2.4"}},
      {"laptop 10.1.2.5", {}},  // every word, in the nick or the address of one host
      {"zzz 10.1", {"10.1.2.5"}},
  };
  for (const auto& [search, ips] : cases) {
    std::vector<std::string> found;
    for (const auto& host : Commands().GetHostList(search)) found.push_back(host.at("ip"));
    EXPECT_EQ(found, ips) << search;
  }
}

TEST_F(HostCommandsTest, RemoteSharePagesCoverOtherHostsOnly) {
  InstallOwnHost("my-pc", 7);
  AddHost("10.1.2.4", "alpha", 40, 100);
  // Only alpha's 40 shares, ids 100 to 139, are paged; the own host's 7 never count, so Total is
  // 40 in every case. Index counts whole pages: size 15, index 2 starts at 100 + 30 = 130 and
  // holds the last 10. Zero or negative sizes and indexes give empty pages. INT64_MAX must not
  // overflow: as the size it gives all 40, and as the index with size 2 it gives none.
  const struct {
    int64_t size, index;
    int64_t first;  // share id of the first record; 0 when the page is empty
    size_t count;
  } cases[] = {
      {15, 0, 100, 15},        {15, 1, 115, 15},     {15, 2, 130, 10}, {15, 3, 0, 0},
      {40, 0, 100, 40},        {100, 0, 100, 40},    {0, 0, 0, 0},     {-1, 0, 0, 0},
      {15, -1, 0, 0},          {-15, -1, 0, 0},      {1, 39, 139, 1},  {1, 40, 0, 0},
      {INT64_MAX, 0, 100, 40}, {2, INT64_MAX, 0, 0},
  };
  for (const auto& [size, index, first, count] : cases) {
    auto page = Commands().GetHostShareList("", {}, size, index);
    EXPECT_EQ(page.Total, 40) << size << "/" << index;
    ASSERT_EQ(page.DownLoadHistory.size(), count) << size << "/" << index;
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(page.DownLoadHistory[i].Share.ShareId, first + static_cast<int64_t>(i));
      EXPECT_EQ(page.DownLoadHistory[i].Share.Ip, "10.1.2.4");
      // Shares without downloads come back with history id 0 and no status.
      EXPECT_EQ(page.DownLoadHistory[i].HistoryId, 0);
      EXPECT_EQ(page.DownLoadHistory[i].Status, common::kStatusNone);
    }
  }
}

TEST_F(HostCommandsTest, ExtensionFilterLowerCasesTheShareSideOnly) {
  InstallOwnHost("my-pc", 0);
  AddHost("10.1.2.4", "alpha", 0, 0);
  AddShare("10.1.2.4", 1, "a.txt", ".txt");
  AddShare("10.1.2.4", 2, "b.TXT", ".TXT");
  AddShare("10.1.2.4", 3, "c.txt2", ".txt2");
  AddShare("10.1.2.4", 4, "d", "");
  AddShare("10.1.2.4", 5, "e.Ü", ".Ü");
  AddShare(kOwnIp, 6, "own.txt", ".txt");
  // Only the share's extension is lower-cased. Filter ".txt" takes ".txt" and ".TXT", while filter
  // ".TXT" takes nothing. ".ü" takes ".Ü", so lower-casing reaches non-ASCII letters. No filters
  // means any extension, a single empty filter means only shares without one, and the own share 6
  // never shows.
  const struct {
    std::vector<std::string> exts;
    std::vector<int64_t> ids;
  } cases[] = {
      {{".txt"}, {1, 2}},    {{".TXT"}, {}}, {{".txt2", ".ü"}, {3, 5}},
      {{}, {1, 2, 3, 4, 5}}, {{""}, {4}},
  };
  for (const auto& [exts, ids] : cases) {
    auto page = Commands().GetHostShareList("", exts, 50, 0);
    EXPECT_EQ(Ids(page), ids) << ::testing::PrintToString(exts);
    EXPECT_EQ(page.Total, static_cast<int64_t>(ids.size()));
  }
}

TEST_F(HostCommandsTest, TitleSearchTrimsOnlyToDecideWhetherToSearch) {
  InstallOwnHost("my-pc", 0);
  AddHost("10.1.2.4", "alpha", 0, 0);
  AddShare("10.1.2.4", 1, "report.pdf", ".pdf");
  AddShare("10.1.2.4", 2, "holiday.jpg", ".jpg");
  AddShare("10.1.2.4", 3, "reports.pdf", ".pdf");
  AddShare(kOwnIp, 4, "report.pdf", ".pdf");

  // Blank: the collection in its own order.
  EXPECT_EQ(Ids(Commands().GetHostShareList("  \t ", {}, 10, 0)), (std::vector<int64_t>{1, 2, 3}));
  // A search: the titles holding the text, then the similar ones; the own share never shows.
  EXPECT_EQ(Ids(Commands().GetHostShareList("report.pdf", {}, 10, 0)),
            (std::vector<int64_t>{1, 3}));
  // The spaces around the word are part of the compared text: the scores change.
  auto spaced = Commands().GetHostShareList(" report.pdf ", {}, 10, 0);
  ASSERT_EQ(spaced.DownLoadHistory.size(), 2u);
  auto plain = Commands().GetHostShareList("report.pdf", {}, 10, 0);
  // The last result's similarity is lower when the spaces are kept, so the untrimmed search text
  // is what gets compared.
  EXPECT_LT(spaced.DownLoadHistory.back().Share.Sim, plain.DownLoadHistory.back().Share.Sim);
}

TEST_F(HostCommandsTest, RecordsCarryTheLatestDownloadOfTheirShare) {
  InstallOwnHost("my-pc", 0);
  AddHost("10.1.2.4", "alpha", 3, 100);
  // Share 100 has two downloads, and the one updated later (history 2, complete) must be the one
  // shown. Share 101 has none, and share 102 has one, which is shown although it is the oldest
  // row.
  AddHistory(1, 100, common::kStatusFailed, "2026-01-02 10:00:00");
  AddHistory(2, 100, common::kStatusComplete, "2026-01-03 10:00:00");
  AddHistory(3, 102, common::kStatusStopped, "2026-01-01 10:00:00");
  auto page = Commands().GetHostShareList("", {}, 10, 0);
  ASSERT_EQ(page.DownLoadHistory.size(), 3u);
  const struct {
    int64_t historyId;
    uint8_t status;
    const char* localPath;
  } expected[] = {{2, common::kStatusComplete, "/dl/2"},
                  {0, common::kStatusNone, ""},
                  {3, common::kStatusStopped, "/dl/3"}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& record = page.DownLoadHistory[i];
    EXPECT_EQ(record.HistoryId, expected[i].historyId) << i;
    EXPECT_EQ(record.Status, expected[i].status) << i;
    EXPECT_EQ(record.LocalPath, expected[i].localPath) << i;
    EXPECT_EQ(record.Ip, "") << "the record's own address is not copied";
    EXPECT_EQ(record.Share.Ip, "10.1.2.4");
  }
  // Progress comes from the history row: 40 of 100.
  EXPECT_EQ(page.DownLoadHistory[0].Finish, 40);
  EXPECT_EQ(page.DownLoadHistory[0].Size, 100);
}

TEST_F(HostCommandsTest, SyncHostSendsTheJoinAndReturnsItsError) {
  // Success is an error that tests false, after exactly one join was sent.
  EXPECT_FALSE(Commands().SyncHost());
  EXPECT_EQ(announcer_.Sent(), std::vector<std::string>{"join"});
  announcer_.failWith = "network down";
  EXPECT_EQ(Commands().SyncHost().text(), "network down");

  // Without an announcer, SyncHost succeeds and sends nothing, so the count stays at the two joins
  // sent before.
  withAnnouncer_ = false;
  MakeApp();
  EXPECT_FALSE(Commands().SyncHost());
  EXPECT_EQ(announcer_.Sent().size(), 2u);
}

TEST_F(HostCommandsTest, SyncHostShareTellsThePageOnlyOnSuccess) {
  InstallOwnHost("my-pc", 0);
  sync_.reply = lanNet::HostSummary{{"ip", "10.1.2.4"}, {"nick", "alpha"}, {"shareCount", "3"}};
  // A successful sync sends the page one HostJoinGroup event carrying the summary as JSON, and
  // writes no log line.
  EXPECT_FALSE(Commands().SyncHostShare("10.1.2.4"));
  auto events = events_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "HostJoinGroup");
  EXPECT_EQ(events[0].payload.dump(), R"({"ip":"10.1.2.4","nick":"alpha","shareCount":"3"})");
  EXPECT_TRUE(log_->Messages().empty());

  // A failed sync returns the sync's own error text, sends no event, and writes exactly one log
  // line that ends with that text.
  sync_.reply = base::Error("refused");
  EXPECT_EQ(Commands().SyncHostShare("10.1.2.5").text(), "refused");
  EXPECT_EQ(events_.Events().size(), 1u);
  EXPECT_EQ(log_->Messages(), std::vector<std::string>{"同步主机信息错误：refused"});
  EXPECT_EQ(sync_.Asked(), (std::vector<std::string>{"10.1.2.4", "10.1.2.5"}));
}

TEST_F(HostCommandsTest, SyncHostShareSkipsOwnAddressAndRefusesNonAddresses) {
  InstallOwnHost("my-pc", 0);
  // The own address is not an error, and the sync is never asked about it.
  EXPECT_FALSE(Commands().SyncHostShare(kOwnIp));
  // Anything but canonical dotted IPv4 is refused before the sync is asked. This covers ports,
  // paths, names, leading zeros, a leading space and a part over 255.
  for (const char* bad : {"", "10.1.2", "10.1.2.4:80", "10.1.2.4/x?", "host.example", "010.1.2.4",
                          " 10.1.2.4", "10.1.2.256"}) {
    EXPECT_EQ(Commands().SyncHostShare(bad).text(), app::kBadHostAddress) << bad;
  }
  EXPECT_TRUE(sync_.Asked().empty());
  EXPECT_TRUE(events_.Events().empty());

  withSync_ = false;
  MakeApp();
  // An App built without host sync returns kNoHostSync even for a valid address.
  EXPECT_EQ(Commands().SyncHostShare("10.1.2.4").text(), app::kNoHostSync);
}

TEST_F(HostCommandsTest, HostsAddedByAddressAreRememberedAskedAgainAtStartAndForgotten) {
  InstallOwnHost("my-pc", 0);
  sync_.reply = lanNet::HostSummary{{"ip", "10.9.0.7"}, {"nick", "far"}, {"shareCount", "1"}};
  ASSERT_FALSE(Commands().AddHost("10.9.0.7"));
  ASSERT_FALSE(Commands().AddHost("10.9.0.8"));
  ASSERT_FALSE(Commands().AddHost("10.9.0.7"));  // listed once
  sync_.reply = base::Error(base::ErrorKind::kUnavailable, "no answer");
  // An unreachable address returns the error and is not added to the list.
  EXPECT_TRUE(Commands().AddHost("10.9.0.9"));  // never reached: not remembered
  // Opening a host's page synchronises it too, but only a host added by hand is remembered.
  sync_.reply = lanNet::HostSummary{{"ip", "10.9.0.6"}, {"nick", "near"}, {"shareCount", "0"}};
  ASSERT_FALSE(Commands().SyncHostShare("10.9.0.6"));
  // Adding the own address succeeds but remembers nothing.
  ASSERT_FALSE(Commands().AddHost(kOwnIp));
  EXPECT_EQ(Commands().GetRememberedHosts(), (std::vector<std::string>{"10.9.0.7", "10.9.0.8"}));

  // A new program on the same store asks both again when the page calls Init, and tells the
  // page of each that answers.
  MakeApp();
  // Counts are taken after the rebuild, so only what SyncRememberedHosts adds is measured.
  const size_t eventsBefore = events_.Events().size();
  sync_.reply = lanNet::HostSummary{{"ip", "10.9.0.7"}, {"nick", "far"}, {"shareCount", "1"}};
  const size_t askedBefore = sync_.Asked().size();
  // Asks each remembered host in list order and sends one HostJoinGroup per answer; the fake
  // answers both, which gives two events.
  Commands().SyncRememberedHosts();
  const std::vector<std::string> asked = sync_.Asked();
  EXPECT_EQ(std::vector<std::string>(asked.begin() + askedBefore, asked.end()),
            (std::vector<std::string>{"10.9.0.7", "10.9.0.8"}));
  const auto events = events_.Events();
  ASSERT_EQ(events.size(), eventsBefore + 2);
  EXPECT_EQ(events.back().name, "HostJoinGroup");

  // Forgetting one takes it off the list and out of the sidebar; the other stays.
  state_.hostRegistry.SetHost({"far", "10.9.0.8", {}});
  // Forgetting drops the address from the list and from the registry, and tells the page with a
  // HostLeaveGroup event whose payload is the address.
  ASSERT_FALSE(Commands().ForgetHost("10.9.0.8"));
  EXPECT_EQ(Commands().GetRememberedHosts(), std::vector<std::string>{"10.9.0.7"});
  EXPECT_FALSE(state_.hostRegistry.GetHost("10.9.0.8"));
  ASSERT_EQ(events_.Events().size(), eventsBefore + 3);
  EXPECT_EQ(events_.Events().back().name, "HostLeaveGroup");
  EXPECT_EQ(events_.Events().back().payload, "10.9.0.8");
  EXPECT_FALSE(Commands().ForgetHost("10.9.0.8"));  // not remembered any more: nothing to do
  // A malformed address is refused as kInvalid rather than treated as simply not remembered.
  EXPECT_EQ(Commands().ForgetHost("10.9.0.8/x").kind(), base::ErrorKind::kInvalid);
}

TEST_F(HostCommandsTest, RememberedHostsKeepTheNewestWithinTheCap) {
  InstallOwnHost("my-pc", 0);
  for (size_t i = 0; i < app::kMaxRememberedHosts + 2; ++i)
    ASSERT_FALSE(
        Commands().AddHost("10.8." + std::to_string(i / 200) + "." + std::to_string(i % 200)));
  const std::vector<std::string> hosts = Commands().GetRememberedHosts();
  ASSERT_EQ(hosts.size(), app::kMaxRememberedHosts);
  EXPECT_EQ(hosts.front(), "10.8.0.2");  // the two oldest went
  EXPECT_EQ(hosts.back(), "10.8.1.57");
}

TEST_F(HostCommandsTest, RenameChangesRegistryProfileStoreAndTellsTheGroup) {
  InstallOwnHost("my-pc", 1);
  // An empty name is refused with kEmptyHostName.
  EXPECT_EQ(Commands().EditHostName("").text(), app::kEmptyHostName);

  // A rename updates the registry entry, the local profile and the stored profile, and sends one
  // rename to the group; the page gets no event.
  ASSERT_FALSE(Commands().EditHostName("新名字"));
  EXPECT_EQ(state_.hostRegistry.Snapshot().at(kOwnIp).Nick, "新名字");
  EXPECT_EQ(state_.LocalProfile().Nick, "新名字");
  EXPECT_EQ(store_.QueryProfile().Nick, "新名字");
  EXPECT_EQ(announcer_.Sent(), std::vector<std::string>{"rename 新名字"});
  EXPECT_EQ(Commands().GetLocalInfo().at("nick"), "新名字");
  EXPECT_TRUE(events_.Events().empty());
}

TEST_F(HostCommandsTest, RenameToTheCurrentNameDoesNothing) {
  InstallOwnHost("my-pc", 1);
  // The store holds a different nick, so any write caused by renaming to the current name would
  // show. The comparison is made against "my-pc", the name held in memory.
  ASSERT_FALSE(store_.SetNick("stored"));
  EXPECT_FALSE(Commands().EditHostName("my-pc"));
  EXPECT_EQ(store_.QueryProfile().Nick, "stored");
  EXPECT_TRUE(announcer_.Sent().empty());
}

TEST_F(HostCommandsTest, RenameThatCannotBeSentStillTakesEffectLocally) {
  InstallOwnHost("my-pc", 1);
  // Sending fails, and that error is returned, but the new name is already in the registry and the
  // store.
  announcer_.failWith = "数据包内容超过限制";
  EXPECT_EQ(Commands().EditHostName("other").text(), "数据包内容超过限制");
  EXPECT_EQ(state_.hostRegistry.Snapshot().at(kOwnIp).Nick, "other");
  EXPECT_EQ(store_.QueryProfile().Nick, "other");
}

// Peers read this host's record with the same limits this host applies to theirs, so the
// record must still be readable by them after every rename.
TEST_F(HostCommandsTest, RenameOverTheNickLimitIsRefusedBeforeAnythingChanges) {
  std::string han;
  // 480 Han characters of 3 UTF-8 bytes each make 1,440 bytes. The cases sit one byte either side
  // of the limit, in ASCII and in multi-byte text. 481 characters (479 Han plus "ab") are accepted
  // while 480 Han are refused, so the limit counts bytes, not characters.
  for (int i = 0; i < 480; ++i) han += "名";  // 3 bytes each
  const struct {
    std::string name;
    bool taken;
  } cases[] = {
      {std::string(common::kMaxNickBytes, 'a'), true},
      {han.substr(0, 479 * 3) + "ab", true},  // 1,439 bytes
      {std::string(common::kMaxNickBytes + 1, 'b'), false},
      {han, false},  // 1,440 bytes
  };
  for (const auto& [name, taken] : cases) {
    SCOPED_TRACE(name.size());
    // Each case starts from "my-pc" in the registry, the profile and the store, so a refused name
    // must leave all three unchanged.
    InstallOwnHost("my-pc", 1);
    ASSERT_FALSE(store_.SetNick("my-pc"));
    const base::Error error = Commands().EditHostName(name);
    const std::string expected = taken ? name : "my-pc";
    if (taken) {
      EXPECT_FALSE(error) << error.text();
    } else {
      EXPECT_EQ(error.kind(), base::ErrorKind::kInvalid);
      EXPECT_EQ(error.text(), app::kHostNameTooLong);
    }
    EXPECT_EQ(state_.hostRegistry.Snapshot().at(kOwnIp).Nick, expected);
    EXPECT_EQ(state_.LocalProfile().Nick, expected);
    EXPECT_EQ(store_.QueryProfile().Nick, expected);

    // The own record, in the form sent to peers, is written as JSON and read back with the same
    // parser peers use, which must accept it at every accepted length.
    const std::string record =
        common::ToJsonText(common::ForPeers(state_.hostRegistry.GetHost(kOwnIp).value()));
    auto asPeerReadsIt = common::FromJsonText<common::HostData>(record);
    ASSERT_TRUE(asPeerReadsIt.ok()) << asPeerReadsIt.error().text();
    EXPECT_EQ(asPeerReadsIt.value().Nick, expected);
  }
  EXPECT_EQ(announcer_.Sent().size(), 2u);  // the two names that were taken
}

TEST_F(HostCommandsTest, RenameBeforeInitIsRefused) {
  // Without the own host's entry the rename is refused with kNoLocalHost; nothing is sent and the
  // profile stays untouched.
  EXPECT_EQ(Commands().EditHostName("x").text(), app::kNoLocalHost);
  EXPECT_TRUE(announcer_.Sent().empty());
  EXPECT_EQ(state_.LocalProfile().Nick, "");
}

TEST_F(HostCommandsTest, LocalInfoWorksBeforeAndAfterInit) {
  // Before Init: shareCount "0" and an empty nick, with the address taken from the ProcessState.
  auto before = Commands().GetLocalInfo();
  EXPECT_EQ(before.at("shareCount"), "0");
  EXPECT_EQ(before.at("ip"), kOwnIp);
  EXPECT_EQ(before.at("nick"), "");

  InstallOwnHost("my-pc", 4);
  auto after = Commands().GetLocalInfo();
  EXPECT_EQ(after.at("shareCount"), "4");
  EXPECT_EQ(after.at("nick"), "my-pc");
  EXPECT_EQ(Commands().GetLocalIp(), kOwnIp);
}

TEST_F(HostCommandsTest, HttpSignIsAdmittedByThePeerService) {
  // Two entries: the signature and the time it signs. The signature is the MD5 of the time
  // followed by the key. headAuth, given that same time as now, admits it; with another key it
  // refuses.
  auto sign = Commands().GetHttpSign();
  ASSERT_EQ(sign.size(), 2u);
  const std::string& time = sign.at("kivra-client-time");
  EXPECT_EQ(sign.at("sign"), common::GetMD5Encode(time + kSignKey));
  const int64_t stamped = std::stoll(time);
  lanHttp::AuthHeaders headers{sign.at("sign"), time, ""};
  EXPECT_TRUE(lanHttp::headAuth(headers, stamped, kSignKey).admitted());
  EXPECT_FALSE(lanHttp::headAuth(headers, stamped, "qponmlkjihgfedcba").admitted());
}

TEST_F(HostCommandsTest, PhoneLinkOpensThePhonePageWithASignatureThePeerServiceAdmits) {
  auto link = Commands().GetPhoneLink();
  ASSERT_TRUE(link.ok()) << link.error().text();
  // The link holds the own address, port 35287, the phone page route, a 32-hex-digit signature and
  // a decimal time.
  const std::regex form(
      R"(http://10\.1\.2\.3:35287/#/mobileShare\?sign=([0-9a-f]{32})&time=(\d+))");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(link.value(), parts, form)) << link.value();
  const std::string sign = parts[1], time = parts[2];
  EXPECT_EQ(sign, common::GetMD5Encode(time + kSignKey));
  // The third header is set to the phone client's name, which the peer service must also admit.
  lanHttp::AuthHeaders headers{sign, time, std::string(protocol::kPhoneClient)};
  EXPECT_TRUE(lanHttp::headAuth(headers, std::stoll(time), kSignKey).admitted());
}

TEST_F(HostCommandsTest, NoPhoneLinkWithoutAnAddressAPhoneCanReach) {
  // Empty, loopback, all-zero and IPv6 link-local addresses each give kUnreachable; an ordinary
  // private IPv4 address then works.
  for (const char* ip : {"", "127.0.0.1", "127.0.1.1", "0.0.0.0", "fe80::1"}) {
    state_.SetHostIp(ip);
    auto link = Commands().GetPhoneLink();
    ASSERT_FALSE(link.ok()) << ip << ": " << link.value();
    EXPECT_EQ(link.error().kind(), base::ErrorKind::kUnreachable) << ip;
  }
  state_.SetHostIp("192.168.0.9");
  EXPECT_TRUE(Commands().GetPhoneLink().ok());
}

TEST_F(HostCommandsTest, OnePhoneLinkPerAdapterAddressTheHostsOwnFirst) {
  state_.SetLanAddresses({{"wlan0", "192.168.1.20"},
                          {"eth0", "10.1.2.3"},
                          {"eth1", "10.201.0.10"},
                          {"eth1", "127.0.0.2"}});  // not one a phone could reach
  // One link per adapter address: the host's own address comes first, then the rest in the order
  // given, and the loopback address is dropped.
  auto links = Commands().GetPhoneLinks();
  ASSERT_TRUE(links.ok()) << links.error().text();
  std::vector<std::string> labelled;
  for (const auto& entry : links.value()) {
    labelled.push_back(entry["adapter"].get<std::string>() + " " + entry["ip"].get<std::string>());
    EXPECT_TRUE(entry["link"].get<std::string>().starts_with(
        "http://" + entry["ip"].get<std::string>() + ":35287/#/mobileShare?sign="))
        << entry.dump();
  }
  EXPECT_EQ(labelled,
            (std::vector<std::string>{"eth0 10.1.2.3", "wlan0 192.168.1.20", "eth1 10.201.0.10"}));
}

TEST_F(HostCommandsTest, PhoneLinksFallBackToTheHostAddressAndFailWithoutAReachableOne) {
  // With no adapter addresses known, the host address is used with an empty adapter name.
  auto alone = Commands().GetPhoneLinks();  // no adapter addresses known
  ASSERT_TRUE(alone.ok()) << alone.error().text();
  ASSERT_EQ(alone.value().size(), 1u);
  EXPECT_EQ(alone.value()[0]["adapter"], "");
  EXPECT_EQ(alone.value()[0]["ip"], "10.1.2.3");

  state_.SetHostIp("127.0.0.1");
  state_.SetLanAddresses({{"lo", "127.0.0.1"}});
  // Neither the host address nor any adapter address is reachable, so the result is kUnreachable.
  auto none = Commands().GetPhoneLinks();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), base::ErrorKind::kUnreachable);
}

TEST(PhoneLinkText, SigningValuesArePercentEncoded) {
  const struct {
    std::map<std::string, std::string> sign;
    const char* link;
  } cases[] = {
      {{{"sign", "0123abcdef"}, {"kivra-client-time", "1765900000"}},
       "http://10.0.0.7:35287/#/mobileShare?sign=0123abcdef&time=1765900000"},
      {{{"sign", "a b&c=d#"}, {"kivra-client-time", "1/2"}},
       "http://10.0.0.7:35287/#/mobileShare?sign=a%20b%26c%3Dd%23&time=1%2F2"},
      {{}, "http://10.0.0.7:35287/#/mobileShare?sign=&time="},
  };
  // Both values are percent-encoded: space becomes %20, & %26, = %3D, # %23 and / %2F. Missing
  // keys give empty values.
  for (const auto& [sign, link] : cases) EXPECT_EQ(app::PhoneLink("10.0.0.7", sign), link);
}

TEST(HostAddressText, OnlyCanonicalDottedIpv4Passes) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"0.0.0.0", true},
               {"255.255.255.255", true},
               {"192.168.1.10", true},
               {"256.1.1.1", false},
               {"1.2.3", false},
               {"1.2.3.4.5", false},
               {"01.2.3.4", false},
               {"1.2.3.4 ", false},
               {"1..3.4", false},
               {"1.2.3.4.", false},
               {"", false},
               {"+1.2.3.4", false},
               {"1.2.3.0x1", false},
               {"1234.1.1.1", false},
               {"a.b.c.d", false}};
  // Only four decimal parts of 0 to 255 pass; leading zeros, signs, hex, spaces and empty or extra
  // parts are all refused.
  for (const auto& [text, ok] : cases) EXPECT_EQ(app::IsDottedIpv4(text), ok) << text;
}

}  // namespace
