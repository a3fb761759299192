/*
 * Tests app::App's Init and start-up against a real store in a temp folder and a fake time server
 * on localhost. They cover the clock check's threshold, the profile defaults, the own host entry
 * after repeated Init, commands that wait for a self-starting instance, and the join
 * announcements. InitTest's MakeApp builds each App over the fixture's shared state, store and
 * scripted dialogs, with one stopped clock that the fake time server also reads. Two standalone
 * tests cover a store that cannot open and the parsing of the time-server setting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "fake_ntp.h"
#include "lanNet/announcer.h"
#include "platform/host.h"
#include "raw_store.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::FakeNtpServer;

// The store's key; RawStore has to open the same file with it.
constexpr const char* kKey = "Kq82#pLm!z7Rw0$tYb3&Nc5Hv";

// One peer's worth of state around a real store in a temp folder.
class InitTest : public ::testing::Test {
 protected:
  // The sink is set before the store opens, so anything logged during the open lands in log_.
  void SetUp() override {
    platform::SetLogSink(log_);
    // Open returns an error value, so false means the store opened.
    ASSERT_FALSE(store_.Open());
    state_.SetHostIp("10.1.2.3");
    state_.HttpReady = true;
    state_.NetReady = true;
  }
  // Clears the process-wide sink, so log_ receives nothing after this test ends.
  void TearDown() override { platform::SetLogSink(nullptr); }

  // The NTP timeout defaults to 2 s. Every App gets now_, so the offset it measures comes only
  // from the fake server's configured offset.
  std::unique_ptr<app::App> MakeApp(uint16_t ntpPort, std::chrono::milliseconds ntpTimeout = 2s,
                                    bool startsItself = false) {
    app::AppOptions options;
    options.startsItself = startsItself;
    options.RunPath = dir_.path();
    options.timeServer = {"127.0.0.1", ntpPort};
    options.ntpTimeout = ntpTimeout;
    options.readyTimeout = 2s;
    options.now = now_;
    return std::make_unique<app::App>(options, state_, store_, dialogs_);
  }

  // Writes the row straight into the store with no Ip set. A test can then see what Init fills in.
  void AddShareRow(int64_t id, const std::string& title) {
    common::Share share;
    share.ShareId = id;
    share.Title = title;
    share.LocalPath = "/files/" + title;
    share.Ext = ".txt";
    share.Size = 10;
    // A fixed store timestamp keeps rows alike apart from id and title; the ASSERT_FALSE again
    // reads an empty error as success.
    share.CreateTime = share.UpdateTime = *common::DateTime::FromStoreText("2026-01-01 10:00:00");
    ASSERT_FALSE(store_.AddShare(share));
  }

  velmo_test::TempDir dir_;
  std::shared_ptr<velmo_test::RecordingLog> log_ = std::make_shared<velmo_test::RecordingLog>();
  sqlite::Store store_{velmo_test::TestStoreOptions(dir_.path(), kKey)};
  common::ProcessState state_;
  velmo_test::ScriptedDialogs dialogs_;
  // One stopped clock for the app and the fake time server, half-way into a second, so that
  // the measured offset is exact and whole seconds compare without rounding luck.
  std::function<std::chrono::system_clock::time_point()> now_ = [] {
    // 1,765,000,000.5 s after the epoch.
    return std::chrono::system_clock::time_point(1'765'000'000'500ms);
  };
};

// 30 s either way still gives "0" and 31 s gives "1", so only an offset of more than 30 s is
// flagged. timeErr comes back as the text "0" or "1".
TEST_F(InitTest, ClockCheckFlagsMoreThanThirtySecondsEitherWay) {
  const struct {
    std::chrono::seconds offset;
    const char* timeErr;
  } cases[] = {{0s, "0"}, {30s, "0"}, {-30s, "0"}, {31s, "1"}, {-31s, "1"}, {3600s, "1"}};
  for (const auto& [offset, timeErr] : cases) {
    FakeNtpServer::Options answer;
    answer.offset = offset;
    answer.now = now_;
    FakeNtpServer ntp(answer);
    // Each case starts its own fake server and App, so one case's reply cannot affect the next.
    auto result = MakeApp(ntp.port())->Init();
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result.value().at("timeErr"), timeErr) << offset.count();
  }
}

TEST_F(InitTest, UnreachableTimeServerCountsAsCorrectAndLogsNothing) {
  FakeNtpServer::Options silence;
  silence.reply = FakeNtpServer::Reply::kSilent;
  FakeNtpServer silent(silence);
  // A 300 ms timeout keeps the silent case short. The empty log shows the timeout is not reported.
  auto result = MakeApp(silent.port(), 300ms)->Init();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().at("timeErr"), "0");
  EXPECT_TRUE(log_->Messages().empty());
}

TEST_F(InitTest, NickDefaultsToTheHostNameAndRoutinesZeroBecomesFive) {
  FakeNtpServer ntp({});
  auto fresh = MakeApp(ntp.port())->Init();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.value().at("nick"), platform::HostName());
  EXPECT_EQ(fresh.value().at("ip"), "10.1.2.3");
  // A fresh profile gives 3 download routines.
  EXPECT_EQ(state_.LocalProfile().DownloadRoutine, 3);
  // The default nick is not written back.
  EXPECT_EQ(store_.QueryProfile().Nick, "");

  ASSERT_FALSE(store_.SetNick("office-pc"));
  // No version of the program writes the routine count; a file edited by hand can hold 0.
  ASSERT_FALSE(
      velmo_test::RawStore(store_.Path(), kKey).Run("update profile set download_routine=0"));
  auto stored = MakeApp(ntp.port())->Init();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value().at("nick"), "office-pc");
  EXPECT_EQ(state_.LocalProfile().Nick, "office-pc");
  EXPECT_EQ(state_.LocalProfile().DownloadRoutine, 5);
}

// The second Init runs after row 12 is added. The own entry must then be replaced, not duplicated,
// and hold both rows in store order.
TEST_F(InitTest, RepeatedInitLeavesOneOwnEntryWithTheStoresShares) {
  FakeNtpServer ntp({});
  auto app = MakeApp(ntp.port());
  AddShareRow(11, "a.txt");
  ASSERT_TRUE(app->Init().ok());
  AddShareRow(12, "b.txt");
  auto again = app->Init();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().at("shareCount"), "2");

  auto hosts = state_.hostRegistry.Snapshot();
  ASSERT_EQ(hosts.size(), 1u);
  const common::HostData& own = hosts.at("10.1.2.3");
  EXPECT_EQ(own.Ip, "10.1.2.3");
  EXPECT_EQ(own.Nick, platform::HostName());
  ASSERT_EQ(own.Share.size(), 2u);
  EXPECT_EQ(own.Share[0].ShareId, 11);
  // The rows were stored without an Ip, so Init stamps the own address on each share.
  EXPECT_EQ(own.Share[1].Ip, "10.1.2.3");
}

// The commands an App registers, by name.
class CommandMap final : public app::CommandRegistry {
 public:
  // A repeated name keeps only the last command registered under it.
  void RegisterCommand(std::string name, Command command) override {
    commands[std::move(name)] = std::move(command);
  }
  std::map<std::string, Command> commands;
};

TEST_F(InitTest, CommandsOfAnInstanceThatStartsItselfWaitForItsStartUp) {
  // A silent time server keeps the start-up busy; a rename sent meanwhile would find no own
  // entry if it ran at once.
  FakeNtpServer::Options silence;
  silence.reply = FakeNtpServer::Reply::kSilent;
  FakeNtpServer silent(silence);
  auto app = MakeApp(silent.port(), 300ms, /*startsItself=*/true);
  CommandMap registry;
  app->RegisterCommands(registry);
  // The rename runs on another thread because it blocks until StartUp finishes.
  auto rename = std::async(std::launch::async, [&] {
    return registry.commands.at("EditHostName")(nlohmann::ordered_json::array({"desk"}));
  });
  // Still pending after 100 ms means it waited; the silent server holds StartUp for at least its
  // 300 ms timeout.
  EXPECT_EQ(rename.wait_for(100ms), std::future_status::timeout) << "the rename did not wait";

  // StartUp ends after the NTP timeout and releases the waiting rename, which then finds the own
  // entry to rename.
  ASSERT_TRUE(app->StartUp().ok());
  auto renamed = rename.get();
  ASSERT_TRUE(renamed.ok()) << renamed.error().text();
  EXPECT_EQ(state_.hostRegistry.GetHost("10.1.2.3")->Nick, "desk");
  // Once started, commands run at once.
  EXPECT_TRUE(registry.commands.at("GetLocalInfo")(nlohmann::ordered_json::array()).ok());
}

// Records the announcements Init makes.
class JoinRecorder : public lanNet::Announcer {
 public:
  // Records the call first, so the attempt shows in sent even when the returned error built from
  // failWith is a failure.
  base::Error JoinGroup() override {
    sent.push_back("join");
    return base::Error(failWith);
  }
  void RepeatJoin() override { sent.push_back("repeat"); }
  base::Error LeaveGroup() override { return {}; }
  base::Error NewShare(const common::Share&) override { return {}; }
  base::Error DelShare(int64_t) override { return {}; }
  base::Error EditHostName(std::string_view) override { return {}; }
  std::vector<std::string> sent;
  std::string failWith;
};

TEST_F(InitTest, JoinIsSentAndRepeatedAndAJoinThatCannotBeSentIsReported) {
  FakeNtpServer ntp({});
  JoinRecorder announcer;
  app::AppOptions options;
  options.RunPath = dir_.path();
  options.timeServer = {"127.0.0.1", ntp.port()};
  options.readyTimeout = 2s;
  options.now = now_;
  options.announcer = &announcer;
  app::App app(options, state_, store_, dialogs_);
  ASSERT_TRUE(app.Init().ok());
  // The repeat is recorded before the join, so the repeats are planned before the first join goes
  // out.
  EXPECT_EQ(announcer.sent, (std::vector<std::string>{"repeat", "join"}));

  // The repeats are planned even when the first join cannot go out, and Init says so.
  announcer.sent.clear();
  announcer.failWith = "sendto: No buffer space available";
  auto failed = app.Init();
  EXPECT_EQ(failed.error().text(), "sendto: No buffer space available");
  EXPECT_EQ(announcer.sent, (std::vector<std::string>{"repeat", "join"}));
  // The log line is a fixed prefix followed by the sendto error text.
  EXPECT_EQ(log_->Messages().back(), "发送入组消息失败：sendto: No buffer space available");
}

TEST(InitWithoutStore, FailsWithAClearTextInsteadOfWaiting) {
  velmo_test::TempDir dir;
  // A file that is not a database: the store's open fails.
  { std::ofstream(dir.path() + "/kivra_share.dll") << "not a database file at all, just text"; }
  platform::SetLogSink(std::make_shared<velmo_test::RecordingLog>());
  sqlite::Store store(velmo_test::TestStoreOptions(dir.path(), kKey));
  EXPECT_TRUE(store.Open());
  common::ProcessState state;
  state.HttpReady = true;
  state.NetReady = true;
  velmo_test::ScriptedDialogs dialogs;
  app::AppOptions options;
  options.RunPath = dir.path();
  // The short readyTimeout bounds the test even if Init were to wait for the store.
  options.readyTimeout = 200ms;
  app::App app(options, state, store, dialogs);
  auto result = app.Init();
  ASSERT_FALSE(result.ok());
  // The error text must contain the word "数据库" (database), and no host entry may be created.
  EXPECT_NE(result.error().text().find("数据库"), std::string::npos);
  EXPECT_TRUE(state.hostRegistry.Snapshot().empty());
  platform::SetLogSink(nullptr);
}

TEST(TimeServerSetting, TakesAnOptionalPort) {
  const struct {
    const char* setting;
    const char* host;
    uint16_t port;
  } cases[] = {{"pool.ntp.org", "pool.ntp.org", 123},
               {"127.0.0.1:1123", "127.0.0.1", 1123},
               {"host:0", "host:0", 123},
               {"host:99999", "host:99999", 123},
               {"host:", "host:", 123},
               {"::1", "::1", 123}};
  for (const auto& [setting, host, port] : cases) {
    auto server = app::TimeServer::Parse(setting);
    EXPECT_EQ(server.host, host) << setting;
    EXPECT_EQ(server.port, port) << setting;
  }
}

}  // namespace
