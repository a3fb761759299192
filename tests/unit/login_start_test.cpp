#include "platform/login_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

namespace {

using velmo_test::TempDir;

// The Exec line of the entry for each awkward program path: quoted, with the desktop entry's
// two escaping levels and "%%" for a percent sign.
TEST(LoginStartTest, TheEntryQuotesTheProgramPath) {
  const struct {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/velmo", R"(Exec="/usr/bin/velmo")"},
      {"/opt/my apps/velmo", R"(Exec="/opt/my apps/velmo")"},
      {"/home/a/100%/velmo", R"(Exec="/home/a/100%%/velmo")"},
      {"/home/a/$HOME \"x\"/velmo", R"(Exec="/home/a/\\$HOME \\"x\\"/velmo")"},
      {"/home/a/back\\slash/velmo", R"(Exec="/home/a/back\\\\slash/velmo")"},
      {"/home/用户/velmo", R"(Exec="/home/用户/velmo")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string entry = platform::AutostartEntry(c.program);
    EXPECT_NE(entry.find(std::string("\n") + c.exec + "\n"), std::string::npos) << entry;
    EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << entry;
  }
}

TEST(LoginStartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir config;
  const std::string folder = config.path() + "/autostart";  // made on the first Enable
  const platform::LoginStart start(folder);
  EXPECT_FALSE(start.Enabled());
  EXPECT_FALSE(start.Disable());  // nothing there is no error

  ASSERT_FALSE(start.Enable("/usr/bin/velmo"));
  EXPECT_TRUE(start.Enabled());
  const std::string entry = folder + "/net.velmo.Velmo.desktop";
  EXPECT_EQ(velmo_test::ReadText(entry), platform::AutostartEntry("/usr/bin/velmo"));
  ASSERT_FALSE(start.Enable("/opt/velmo/velmo"));  // replaced, not added to
  EXPECT_EQ(velmo_test::ReadText(entry), platform::AutostartEntry("/opt/velmo/velmo"));

  // Switched off in the desktop's own settings: the entry stays but does not start anything.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(start.Enabled());

  ASSERT_FALSE(start.Disable());
  EXPECT_FALSE(start.Enabled());
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(LoginStartTest, AFolderThatCannotBeMadeIsAnError) {
  TempDir config;
  std::ofstream(config.path() + "/file") << "not a folder";
  const platform::LoginStart start(config.path() + "/file/autostart");
  EXPECT_TRUE(start.Enable("/usr/bin/velmo"));
  EXPECT_FALSE(start.Enabled());
}

}  // namespace
