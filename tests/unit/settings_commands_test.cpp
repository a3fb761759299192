// The page's settings commands over a real store: what they refuse, and what outlives the store.
#include "app/settings_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/login_start.h"
#include "raw_store.h"
#include "sqlite/settings.h"
#include "test_support.h"

namespace {

using Json = nlohmann::ordered_json;
// The same literal that ParseSettings gives as its default dbKey; each fixture's store is opened
// with it.
constexpr const char* kKey = "Kq82#pLm!z7Rw0$tYb3&Nc5Hv";

// The commands an App registers, by name.
class CommandMap final : public app::CommandRegistry {
 public:
  // Assigning into the map means a second registration under the same name replaces the first.
  // Call() looks commands up with at(), so an unregistered name throws.
  void RegisterCommand(std::string name, Command command) override {
    commands[std::move(name)] = std::move(command);
  }
  std::map<std::string, Command> commands;
};

class SettingsCommandsTest : public ::testing::Test {
 protected:
  // The order matters. The log sink and both folders exist before the App is made, and the store
  // is opened before the App takes a reference to it. RegisterCommands then fills commands_, which
  // Call() reads.
  void SetUp() override {
    platform::SetLogSink(log_);
    std::filesystem::create_directories(systemDownloads_);
    std::filesystem::create_directories(otherFolder_);
    store_ = OpenStore();
    app_ = MakeApp(*store_);
    app_->RegisterCommands(commands_);
  }
  // Detaches the log sink installed in SetUp so that later tests do not log into this fixture's
  // recorder.
  void TearDown() override { platform::SetLogSink(nullptr); }

  std::unique_ptr<sqlite::Store> OpenStore() {
    auto store = std::make_unique<sqlite::Store>(velmo_test::TestStoreOptions(data_.path(), kKey));
    // Open returns an error value that is false on success, so EXPECT_FALSE asserts that the store
    // opened.
    EXPECT_FALSE(store->Open());
    return store;
  }
  // downloadsFolder returns a captured copy of the path. systemLanguage reads systemLanguage_
  // through this on every call, so a test can change the system language between commands without
  // rebuilding the App. programPath is what the autostart entry is expected to name.
  std::unique_ptr<app::App> MakeApp(sqlite::Store& store) {
    app::AppOptions options;
    options.RunPath = data_.path();
    options.downloadsFolder = [folder = systemDownloads_] { return folder; };
    options.systemLanguage = [this] { return systemLanguage_; };
    options.loginStartPlace = autostart_;
    options.programPath = "/opt/velmo/velmo";
    auto app = std::make_unique<app::App>(options, state_, store, dialogs_);
    return app;
  }
  // Commands take their arguments as a JSON array, for example [{"startAtLogin": true}] for
  // SetSettings.
  base::Result<Json> Call(const std::string& name, Json args) {
    return commands_.commands.at(name)(args);
  }

  // data_ and home_ are declared first because the path strings below are built from home_.path()
  // during member initialisation, which follows declaration order.
  velmo_test::TempDir data_;
  velmo_test::TempDir home_;
  const std::string systemDownloads_ = home_.path() + "/Downloads";
  const std::string otherFolder_ = home_.path() + "/Elsewhere";
  const std::string autostart_ = home_.path() + "/.config/autostart";
  std::shared_ptr<velmo_test::RecordingLog> log_ = std::make_shared<velmo_test::RecordingLog>();
  // ProcessState is shared with the App; tests set the download routine on it and read
  // LocalProfile() back.
  common::ProcessState state_;
  velmo_test::ScriptedDialogs dialogs_;
  std::string systemLanguage_ = "en";  // what the App reads as the system's language
  // store_ is declared before app_, so on destruction the App goes first while the store it refers
  // to still exists. The reset order in the tests (app_, then store_) follows the same rule.
  std::unique_ptr<sqlite::Store> store_;
  std::unique_ptr<app::App> app_;
  CommandMap commands_;
};

TEST_F(SettingsCommandsTest, StartWithTheSystemsDownloadsFolderAndTheProfilesCount) {
  // A routine count set on the process state, rather than in the store, is what GetSettings
  // reports. The adapters list starts empty, and startAtLogin is false because the autostart
  // folder is empty.
  state_.SetDownloadRoutine(3);
  auto settings = Call("GetSettings", Json::array());
  ASSERT_TRUE(settings.ok()) << settings.error().text();
  EXPECT_EQ(settings.value(),
            Json::parse(R"({"downloadFolder": ")" + systemDownloads_ +
                        R"(", "downloadRoutine": 3, "startAtLogin": false, "adapters": []})"));
}

// The switch is the autostart entry itself: set from the page, and read back from the folder
// each time, so a change made in the desktop's own settings shows too.
TEST_F(SettingsCommandsTest, StartAtLoginPutsTheEntryInPlaceAndTakesItAway) {
  // Expected entry file name inside the autostart folder given as loginStartPlace.
  const std::string entry = autostart_ + "/net.velmo.Velmo.desktop";
  auto on = Call("SetSettings", Json::array({{{"startAtLogin", true}}}));
  ASSERT_TRUE(on.ok()) << on.error().text();
  EXPECT_EQ(on.value()["startAtLogin"], true);
  ASSERT_TRUE(std::filesystem::exists(entry));
  // The entry's text is compared with platform::AutostartEntry for the programPath given in
  // MakeApp.
  EXPECT_EQ(velmo_test::ReadText(entry), platform::AutostartEntry("/opt/velmo/velmo"));

  std::filesystem::remove(entry);  // taken away outside the program
  // GetSettings looks at the folder on each call instead of remembering the last SetSettings
  // value.
  EXPECT_EQ(Call("GetSettings", Json::array()).value()["startAtLogin"], false);

  ASSERT_TRUE(Call("SetSettings", Json::array({{{"startAtLogin", true}}})).ok());
  // Turning the switch off removes the file that turning it on had written again.
  auto off = Call("SetSettings", Json::array({{{"startAtLogin", false}}}));
  ASSERT_TRUE(off.ok()) << off.error().text();
  EXPECT_EQ(off.value()["startAtLogin"], false);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(SettingsCommandsTest, BadValuesAreRefusedWithTheirKindAndStoreNothing) {
  // An absolute path under the temporary home that is never created; it is the one case expected
  // as kNotFound rather than kInvalid.
  const std::string missing = home_.path() + "/gone";
  // Each case gives the changes object, the expected error kind and the expected error code.
  // Routine counts outside the accepted range (0, 9, -1) are refused, as are non-integers,
  // strings, a number above int64, and null. A folder must be an absolute string path. Adapters
  // must be an array of non-empty strings without commas. Any key that is not a known setting, or
  // an argument that is not an object, is reported as unknown_setting.
  const std::vector<std::tuple<std::string, base::ErrorKind, std::string>> cases = {
      {R"({"downloadRoutine": 0})", base::ErrorKind::kInvalid, "bad_download_routine"},
      {R"({"downloadRoutine": 9})", base::ErrorKind::kInvalid, "bad_download_routine"},
      {R"({"downloadRoutine": -1})", base::ErrorKind::kInvalid, "bad_download_routine"},
      {R"({"downloadRoutine": 2.5})", base::ErrorKind::kInvalid, "bad_download_routine"},
      {R"({"downloadRoutine": "4"})", base::ErrorKind::kInvalid, "bad_download_routine"},
      {R"({"downloadRoutine": 18446744073709551615})", base::ErrorKind::kInvalid,
       "bad_download_routine"},
      {R"({"downloadRoutine": null})", base::ErrorKind::kInvalid, "bad_download_routine"},
      {R"({"downloadFolder": "relative/dl"})", base::ErrorKind::kInvalid, "bad_download_folder"},
      {R"({"downloadFolder": 7})", base::ErrorKind::kInvalid, "bad_download_folder"},
      {R"({"downloadFolder": ")" + missing + R"("})", base::ErrorKind::kNotFound,
       "bad_download_folder"},
      // A good value beside a bad one is not kept either.
      {R"({"downloadFolder": ")" + otherFolder_ + R"(", "downloadRoutine": 99})",
       base::ErrorKind::kInvalid, "bad_download_routine"},
      {R"({"startAtLogin": "yes"})", base::ErrorKind::kInvalid, "bad_start_at_login"},
      {R"({"startAtLogin": 1})", base::ErrorKind::kInvalid, "bad_start_at_login"},
      // A good value beside a bad one is not applied either.
      {R"({"startAtLogin": true, "downloadRoutine": 0})", base::ErrorKind::kInvalid,
       "bad_download_routine"},
      {R"({"downloadRoutine": 4, "colour": "red"})", base::ErrorKind::kInvalid, "unknown_setting"},
      {R"(["downloadRoutine", 4])", base::ErrorKind::kInvalid, "unknown_setting"},
      {R"({"adapters": "eth0"})", base::ErrorKind::kInvalid, "bad_adapters"},
      {R"({"adapters": ["eth0", ""]})", base::ErrorKind::kInvalid, "bad_adapters"},
      {R"({"adapters": ["eth0,wlan0"]})", base::ErrorKind::kInvalid, "bad_adapters"},
      {R"({"adapters": [7]})", base::ErrorKind::kInvalid, "bad_adapters"},
  };
  // Set to 3 before the refusals so that the checks after the loop can show that none of them
  // changed it.
  state_.SetDownloadRoutine(3);
  for (const auto& [changes, kind, code] : cases) {
    SCOPED_TRACE(changes);
    auto result = Call("SetSettings", Json::array({Json::parse(changes)}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), kind);
    EXPECT_EQ(result.error().code(), code);
  }
  // The count is unchanged in both the stored profile and the in-memory profile.
  EXPECT_EQ(store_->QueryProfile().DownloadRoutine, 3);
  EXPECT_EQ(state_.LocalProfile().DownloadRoutine, 3);
  // Get returns its second argument when the setting was never written, so "none" here proves no
  // refused folder reached the store.
  EXPECT_EQ(sqlite::StoredSettings(*store_).Get(sqlite::setting::kDownloadFolder, "none"), "none");
  // Not even the autostart folder was created, so the refused startAtLogin: true did nothing on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(autostart_));
  EXPECT_EQ(sqlite::StoredSettings(*store_).Get(sqlite::setting::kAdapters, {"none"}),
            std::vector<std::string>{"none"});
  // Arguments of the wrong shape are refused before they are looked at.
  auto noArgument = Call("SetSettings", Json::array());
  ASSERT_FALSE(noArgument.ok());
  EXPECT_EQ(noArgument.error().kind(), base::ErrorKind::kInvalid);
}

TEST_F(SettingsCommandsTest, ChosenValuesHoldAtOnceAndSurviveReopeningTheStore) {
  // kMinDownloadRoutine and kMaxDownloadRoutine are themselves accepted. 6 comes last, so 6 is the
  // value the reopened store must hold at the end.
  for (int64_t routines : {app::kMinDownloadRoutine, app::kMaxDownloadRoutine, int64_t{6}}) {
    auto result = Call(
        "SetSettings",
        Json::array({{{"downloadFolder", otherFolder_ + "//"}, {"downloadRoutine", routines}}}));
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result.value()["downloadFolder"], otherFolder_);  // made plain
    EXPECT_EQ(result.value()["downloadRoutine"], routines);
    EXPECT_EQ(state_.LocalProfile().DownloadRoutine, routines);  // the next cycle's count
  }
  EXPECT_EQ(app_->DownloadFolder(), otherFolder_);

  // The App is released before the store it refers to, then a fresh store is opened over the same
  // file.
  app_.reset();
  store_.reset();
  store_ = OpenStore();
  EXPECT_EQ(store_->QueryProfile().DownloadRoutine, 6);
  // A new App reads the chosen folder from the reopened store, not from any state left by the old
  // one.
  EXPECT_EQ(MakeApp(*store_)->DownloadFolder(), otherFolder_);
}

TEST_F(SettingsCommandsTest, ChosenAdaptersAreKeptOnceEachAndAnEmptyListMeansEveryAdapter) {
  // "eth0" appears twice and is kept once, in first-seen order. The stored list matches what is
  // returned.
  auto chosen = Call("SetSettings", Json::array({{{"adapters", {"eth0", "wlan0", "eth0"}}}}));
  ASSERT_TRUE(chosen.ok()) << chosen.error().text();
  EXPECT_EQ(chosen.value()["adapters"], Json::parse(R"(["eth0", "wlan0"])"));
  EXPECT_EQ(sqlite::StoredSettings(*store_).Get(sqlite::setting::kAdapters, {}),
            (std::vector<std::string>{"eth0", "wlan0"}));
  // An empty array is accepted and stored as the empty list, which the test name reads as every
  // adapter.
  auto every = Call("SetSettings", Json::array({{{"adapters", Json::array()}}}));
  ASSERT_TRUE(every.ok()) << every.error().text();
  EXPECT_EQ(every.value()["adapters"], Json::array());
}

TEST_F(SettingsCommandsTest, AnEmptyFolderGoesBackToTheSystemsOne) {
  ASSERT_TRUE(Call("SetSettings", Json::array({{{"downloadFolder", otherFolder_}}})).ok());
  // An empty string clears the choice, and the reply already shows the system's downloads folder.
  auto result = Call("SetSettings", Json::array({{{"downloadFolder", ""}}}));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value()["downloadFolder"], systemDownloads_);
}

TEST_F(SettingsCommandsTest, AChosenFolderRemovedSinceGivesWayToTheSystemsOne) {
  ASSERT_TRUE(Call("SetSettings", Json::array({{{"downloadFolder", otherFolder_}}})).ok());
  // The stored choice is left alone. DownloadFolder checks that the folder exists each time it is
  // asked.
  std::filesystem::remove(otherFolder_);
  EXPECT_EQ(app_->DownloadFolder(), systemDownloads_);
  // Made again, it counts again: the choice itself was kept.
  std::filesystem::create_directories(otherFolder_);
  EXPECT_EQ(app_->DownloadFolder(), otherFolder_);
}

// The language object: {system, chosen, language}.
Json Language(const std::string& system, const std::string& chosen, const std::string& shown) {
  return Json{{"system", system}, {"chosen", chosen}, {"language", shown}};
}

TEST_F(SettingsCommandsTest, TheLanguageFollowsTheSystemUntilTheUserChooses) {
  // With nothing chosen, the language in effect is whatever systemLanguage_ says at the time of
  // the call.
  for (const std::string system : {"zh", "en"}) {
    systemLanguage_ = system;
    auto language = Call("GetLanguage", Json::array());
    ASSERT_TRUE(language.ok()) << language.error().text();
    EXPECT_EQ(language.value(), Language(system, "", system));
  }
  // A choice holds whatever the system says; "" follows it again.
  const std::vector<std::tuple<std::string, std::string, Json>> steps = {
      {"en", "zh", Language("en", "zh", "zh")},
      {"zh", "en", Language("zh", "en", "en")},
      {"zh", "", Language("zh", "", "zh")},
  };
  for (const auto& [system, choice, want] : steps) {
    SCOPED_TRACE(system + "/" + choice);
    systemLanguage_ = system;
    // SetLanguage takes one argument: a code, or "" to follow the system again.
    auto set = Call("SetLanguage", Json::array({choice}));
    ASSERT_TRUE(set.ok()) << set.error().text();
    EXPECT_EQ(set.value(), want);
    EXPECT_EQ(Call("GetLanguage", Json::array()).value(), want);
  }
}

TEST_F(SettingsCommandsTest, AChosenLanguageSurvivesReopeningTheStore) {
  ASSERT_TRUE(Call("SetLanguage", Json::array({"zh"})).ok());
  // Drops the old App's commands before the App itself is destroyed, then registers the new App's
  // commands under the same names.
  commands_.commands.clear();
  app_.reset();
  store_.reset();
  store_ = OpenStore();
  app_ = MakeApp(*store_);
  app_->RegisterCommands(commands_);
  // systemLanguage_ is still "en", yet the stored "zh" is what is in effect after reopening.
  EXPECT_EQ(Call("GetLanguage", Json::array()).value(), Language("en", "zh", "zh"));
  EXPECT_EQ(sqlite::StoredSettings(*store_).Get(sqlite::setting::kLanguage, ""), "zh");
}

TEST_F(SettingsCommandsTest, OnlyZhEnOrFollowingTheSystemIsKept) {
  ASSERT_TRUE(Call("SetLanguage", Json::array({"zh"})).ok());
  // Only exact lower-case "zh", "en" or "" pass. Region tags, upper case, surrounding spaces,
  // null, numbers and arrays are all refused.
  for (const char* bad :
       {R"("fr")", R"("zh-CN")", R"("ZH")", R"(" en")", R"(null)", R"(1)", R"(["en"])"}) {
    SCOPED_TRACE(bad);
    auto result = Call("SetLanguage", Json::array({Json::parse(bad)}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), base::ErrorKind::kInvalid);
    EXPECT_EQ(result.error().code(), "bad_language");
  }
  // The refusals left the earlier "zh" choice stored.
  EXPECT_EQ(sqlite::StoredSettings(*store_).Get(sqlite::setting::kLanguage, ""), "zh");
  // With no argument at all the code is invalid_arguments, unlike a wrong value, which gives
  // bad_language.
  auto noArgument = Call("SetLanguage", Json::array());
  ASSERT_FALSE(noArgument.ok());
  EXPECT_EQ(noArgument.error().code(), "invalid_arguments");
}

TEST_F(SettingsCommandsTest, AStoredLanguageNoVersionWritesCountsAsFollowingTheSystem) {
  // A file changed by hand, or by a later version with more languages.
  ASSERT_FALSE(sqlite::StoredSettings(*store_).Set(sqlite::setting::kLanguage, "fr"));
  systemLanguage_ = "zh";
  EXPECT_EQ(Call("GetLanguage", Json::array()).value(), Language("zh", "", "zh"));
}

}  // namespace
