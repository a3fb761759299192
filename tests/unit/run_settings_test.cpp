/*
 * Tests app::ParseSettings, which takes command-line arguments and NAME=value environment entries
 * and returns a result whose value holds the run settings, and app::SettingsHelp, which returns
 * the usage text. The cases check the layering: built-in defaults, then VELMO_ variables, then
 * options, which win over the environment. They also check refusal of malformed input, how
 * interface lists are merged, and that the help text names every option and variable.
 */
#include "app/run_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(Settings, DefaultsEnvironmentAndOptionsInOrderOfStrength) {
  // With no arguments and no environment every field keeps its default: the literal database key,
  // a 24-character packet key, a 17-character sign key, port 0 and the browser off.
  auto defaults = app::ParseSettings({}, {});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value().dbKey, "Kq82#pLm!z7Rw0$tYb3&Nc5Hv");
  EXPECT_EQ(defaults.value().packetKey.size(), 24u);
  EXPECT_EQ(defaults.value().signKey.size(), 17u);
  EXPECT_EQ(defaults.value().uiPort, 0);
  EXPECT_FALSE(defaults.value().browser);

  // A variable without the VELMO_ prefix is ignored rather than refused, and "1" switches a flag
  // on.
  auto fromEnv = app::ParseSettings(
      {}, {"VELMO_DATA_DIR=/env", "VELMO_UI_PORT=4000", "VELMO_BROWSER=1", "UNRELATED=x"});
  ASSERT_TRUE(fromEnv.ok());
  EXPECT_EQ(fromEnv.value().dataDir, "/env");
  EXPECT_EQ(fromEnv.value().uiPort, 4000);
  EXPECT_TRUE(fromEnv.value().browser);

  // A flag may come from either source. Here --no-open comes from the command line and headless
  // from the environment, and both end up set.
  auto modes = app::ParseSettings({"--no-open"}, {"VELMO_HEADLESS=1"});
  ASSERT_TRUE(modes.ok());
  EXPECT_TRUE(modes.value().headless);
  EXPECT_TRUE(modes.value().noOpen);
  EXPECT_FALSE(defaults.value().headless);
  EXPECT_FALSE(defaults.value().noOpen);

  // Both "--name value" and "--name=value" are accepted. Where an option and a variable name the
  // same setting, the option's value is kept: /opt over /env, and 5000 over 4000.
  auto optionWins =
      app::ParseSettings({"--data-dir", "/opt", "--ui-port=5000", "--time-server", "127.0.0.1"},
                         {"VELMO_DATA_DIR=/env", "VELMO_UI_PORT=4000"});
  ASSERT_TRUE(optionWins.ok());
  EXPECT_EQ(optionWins.value().dataDir, "/opt");
  EXPECT_EQ(optionWins.value().uiPort, 5000);
  EXPECT_EQ(optionWins.value().timeServer, "127.0.0.1");
}

TEST(Settings, RejectsMalformedInput) {
  // Each entry fails for its own reason: an unknown option, a port of 70000, a port with trailing
  // letters, keys of the wrong length, an option with nothing after it, and "=" with an empty
  // value.
  const std::vector<std::vector<std::string>> bad = {
      {"--no-such-option"},  {"--ui-port", "70000"},
      {"--ui-port", "12ab"}, {"--packet-key", "too-short"},
      {"--sign-key", "x"},   {"--data-dir"},
      {"--db-key="},
  };
  // Streaming args[0] makes a failing case name the option it was testing.
  for (const auto& args : bad) EXPECT_FALSE(app::ParseSettings(args, {}).ok()) << args[0];
  // Environment values are checked as strictly as options; a short packet key there fails the
  // whole parse.
  EXPECT_FALSE(app::ParseSettings({}, {"VELMO_PACKET_KEY=short"}).ok());
}

TEST(Settings, InterfacesRepeatOrComeAsAListAndTheCommandLineReplacesTheEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::vector<std::string> expected;
  };
  // Repeats and comma lists are merged, and a name seen twice is kept once at its first place, so
  // "eth0,wlan0,eth0" gives eth0 then wlan0. Any --interface option drops the environment's list
  // instead of adding to it.
  const std::vector<Case> cases = {
      {"none", {}, {}, {}},
      {"one", {"--interface", "eth0"}, {}, {"eth0"}},
      {"repeated", {"--interface", "eth0", "--interface=wlan0"}, {}, {"eth0", "wlan0"}},
      {"comma list", {"--interface", "eth0,wlan0,eth0"}, {}, {"eth0", "wlan0"}},
      {"environment", {}, {"VELMO_INTERFACE=eth1,eth2"}, {"eth1", "eth2"}},
      {"option replaces environment",
       {"--interface", "eth0", "--interface", "wlan0"},
       {"VELMO_INTERFACE=eth1"},
       {"eth0", "wlan0"}},
  };
  for (const auto& [what, args, environment, expected] : cases) {
    auto parsed = app::ParseSettings(args, environment);
    ASSERT_TRUE(parsed.ok()) << what;
    EXPECT_EQ(parsed.value().interfaces, expected) << what;
  }
  // A missing value, an empty value, an empty item between commas and a trailing comma are each
  // refused.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--interface"},
                                             {"--interface", ""},
                                             {"--interface", "eth0,,wlan0"},
                                             {"--interface", "eth0,"}})
    EXPECT_FALSE(app::ParseSettings(bad, {}).ok()) << bad.back();
}

TEST(Settings, HelpNamesEveryOptionAndVariable) {
  std::string help = app::SettingsHelp();
  // Each name is found by a plain substring search of the help text.
  for (const char* name :
       {"--data-dir",     "VELMO_DATA_DIR",    "--db-key",       "VELMO_DB_KEY",
        "--packet-key",   "VELMO_PACKET_KEY",  "--sign-key",     "VELMO_SIGN_KEY",
        "--time-server",  "VELMO_TIME_SERVER", "--ui-port",      "VELMO_UI_PORT",
        "--browser",      "VELMO_BROWSER",     "--headless",     "VELMO_HEADLESS",
        "--no-open",      "VELMO_NO_OPEN",     "--help",         "--version",
        "--check-window", "--interface",       "VELMO_INTERFACE"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
}

TEST(Settings, HelpHasAShortFormAndVersionDoesNot) {
  // "-h" is the only short form checked as valid; "-v" is expected to be refused as an unknown
  // option.
  for (const char* flag : {"-h", "--help"}) {
    auto parsed = app::ParseSettings({flag}, {});
    ASSERT_TRUE(parsed.ok()) << flag;
    EXPECT_TRUE(parsed.value().showHelp) << flag;
  }
  // .value() is read without checking ok(), so this line relies on --version parsing successfully.
  EXPECT_TRUE(app::ParseSettings({"--version"}, {}).value().showVersion);
  EXPECT_FALSE(app::ParseSettings({"-v"}, {}).ok());
  EXPECT_NE(app::SettingsHelp().find("-h, --help"), std::string::npos);
}

}  // namespace
