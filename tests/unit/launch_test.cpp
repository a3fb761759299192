// Handing files to the desktop's opener: what the command learns when there is no opener, when
// it fails, and that the path reaches it as one argument. PATH points at a folder of scripted
// stand-ins for xdg-open and gdbus.
#include "platform/launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// PATH holds only a folder of this test's own programs while it runs.
class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() {
    const char* path = std::getenv("PATH");
    if (path != nullptr) savedPath_ = path;
    ::setenv("PATH", bin_.path().c_str(), 1);
  }
  ~LaunchTest() override {
    if (savedPath_) {
      ::setenv("PATH", savedPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  // A program `name` in the PATH folder that runs `body` (sh; builtins and absolute paths only).
  void Program(const std::string& name, const std::string& body) {
    const std::string file = bin_.path() + "/" + name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  // A program that writes each of its arguments on a line of `name`.args and exits with `code`.
  void Recorder(const std::string& name, int code) {
    Program(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + ArgsFile(name) +
                      "'\nexit " + std::to_string(code));
  }
  std::string ArgsFile(const std::string& name) const {
    return files_.path() + "/" + name + ".args";
  }
  // The arguments a recorder got; nullopt when it never ran.
  std::optional<std::vector<std::string>> ArgsOf(const std::string& name) const {
    std::ifstream in(ArgsFile(name));
    if (!in) return std::nullopt;
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  velmo_test::TempDir bin_;
  velmo_test::TempDir files_;
  std::optional<std::string> savedPath_;
};

TEST_F(LaunchTest, AnOpenerThatIsMissingOrFailsSaysWhy) {
  struct Case {
    const char* name;
    std::optional<int> exitCode;  // xdg-open's; none: there is no xdg-open
    base::ErrorKind kind;
    std::string text;  // "" for success
  };
  const std::vector<Case> cases = {
      {"no xdg-open", std::nullopt, base::ErrorKind::kUnavailable, platform::kNoOpener},
      {"no program for the type", 3, base::ErrorKind::kUnavailable, platform::kNoOpener},
      {"the opener cannot find the file", 2, base::ErrorKind::kNotFound,
       platform::kOpenerMissingTarget},
      {"the opener's action failed", 4, base::ErrorKind::kOther, platform::kOpenerFailed},
      {"a syntax error", 1, base::ErrorKind::kOther, platform::kOpenerFailed},
      {"handed over", 0, base::ErrorKind::kOther, ""},
  };
  const std::string target = files_.path() + "/a b & c.txt";
  for (const auto& [name, exitCode, kind, text] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(bin_.path() + "/xdg-open");
    if (exitCode) Recorder("xdg-open", *exitCode);
    const base::Error error = platform::OpenWithDefaultApp(target);
    EXPECT_EQ(error.text(), text);
    if (error) {
      EXPECT_EQ(error.kind(), kind);
    }
    if (exitCode) {
      EXPECT_EQ(ArgsOf("xdg-open"), std::vector<std::string>{target});
    }
  }
}

TEST_F(LaunchTest, AnOpenerKilledBySignalFailed) {
  Program("xdg-open", "kill -9 $$");
  const base::Error error = platform::OpenWithDefaultApp(files_.path() + "/x.txt");
  EXPECT_EQ(error.kind(), base::ErrorKind::kOther);
  EXPECT_EQ(error.text(), platform::kOpenerFailed);
}

// An opener that keeps running (it runs the application in the foreground) has started it.
TEST_F(LaunchTest, AnOpenerStillRunningAfterTheReportTimeCountsAsStarted) {
  Program("xdg-open", "exec /bin/sleep 3 </dev/null >/dev/null 2>&1");
  EXPECT_FALSE(platform::OpenWithDefaultApp(files_.path() + "/x.txt"));
}

TEST_F(LaunchTest, ShowInFolderFallsBackToOpeningTheFolderAndReportsItsFailure) {
  const std::string file = files_.path() + "/d/report.txt";
  struct Case {
    const char* name;
    std::optional<int> gdbus;   // its exit code; none: no gdbus
    std::optional<int> opener;  // xdg-open's; none: no xdg-open
    bool folderOpened;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the file manager shows it", 0, 0, false, ""},
      {"no file manager on the bus", 1, 0, true, ""},
      {"no gdbus", std::nullopt, 0, true, ""},
      {"nothing at all", std::nullopt, std::nullopt, false, platform::kNoOpener},
      {"no file manager and no opener", 1, 3, true, platform::kNoOpener},
  };
  for (const auto& [name, gdbus, opener, folderOpened, text] : cases) {
    SCOPED_TRACE(name);
    for (const char* program : {"gdbus", "xdg-open"}) {
      std::filesystem::remove(bin_.path() + "/" + program);
      std::filesystem::remove(ArgsFile(program));
    }
    if (gdbus) Recorder("gdbus", *gdbus);
    if (opener) Recorder("xdg-open", *opener);
    EXPECT_EQ(platform::ShowInFolder(file).text(), text);
    if (gdbus) {
      const auto args = ArgsOf("gdbus");
      ASSERT_TRUE(args);
      EXPECT_EQ(args->at(args->size() - 2), "['" + platform::FileUri(file) + "']");
    }
    EXPECT_EQ(ArgsOf("xdg-open"), folderOpened
                                      ? std::optional<std::vector<std::string>>(
                                            std::vector<std::string>{files_.path() + "/d/"})
                                      : std::nullopt);
  }
}

}  // namespace
