/*
 * Tests two things. XdgUserDir reads one named folder from user-dirs.dirs text under a given home.
 * DownloadsFolder picks an existing folder: first the one the config file names, then the
 * Downloads folder, then home itself, and "/" when there is no usable home. The fixture builds
 * folders under a temporary home and writes the config file into whichever config folder a test
 * names.
 */
#include "platform/user_folders.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Each case pairs file text with the folder expected for DOWNLOAD under /home/ann, and nullopt
// means no usable line. That covers a commented line, a relative path, $HOME glued to more
// letters, an empty value, a different key and empty text. For example, "$HOME/../ann/x/./dl"
// expands to /home/ann/../ann/x/./dl and is made plain to /home/ann/x/dl.
TEST(XdgUserDir, ReadsTheNamedLineLikeTheShellDoes) {
  const std::string home = "/home/ann";
  const std::array<std::pair<const char*, std::optional<std::string>>, 15> cases = {{
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"", "/home/ann/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/data/incoming/\"\n", "/data/incoming"},
      {"XDG_DOWNLOAD_DIR=$HOME/dl\n", "/home/ann/dl"},  // unquoted
      {"XDG_DOWNLOAD_DIR=\"$HOME/my \\\"files\\\"\"\n", "/home/ann/my \"files\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/ann"},  // the desktop's way to switch it off
      {"# XDG_DOWNLOAD_DIR=\"$HOME/old\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n",
       "/home/ann/second"},  // the last one wins
      {"  XDG_DOWNLOAD_DIR=\"$HOME/indented\"", "/home/ann/indented"},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/dl\"\n", std::nullopt},  // not $HOME
      {"XDG_DOWNLOAD_DIR=\"\"\n", std::nullopt},
      {"XDG_DOWNLOADS_DIR=\"$HOME/dl\"\n", std::nullopt},  // another name
      // Made plain; what follows the closing quote (a Windows line end) is no part of it.
      {"XDG_DOWNLOAD_DIR=\"$HOME/../ann/x/./dl\"\r\n", "/home/ann/x/dl"},
      {"", std::nullopt},
  }};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(platform::XdgUserDir(text, "DOWNLOAD", home), expected) << text;
}

// With an empty home a $HOME path gives nothing, while an absolute path is still returned as
// written.
TEST(XdgUserDir, NamesNoFolderUnderAnUnknownHome) {
  EXPECT_EQ(platform::XdgUserDir("XDG_DOWNLOAD_DIR=\"$HOME/dl\"", "DOWNLOAD", ""), std::nullopt);
  EXPECT_EQ(platform::XdgUserDir("XDG_DOWNLOAD_DIR=\"/srv/dl\"", "DOWNLOAD", ""), "/srv/dl");
}

class DownloadsFolder : public ::testing::Test {
 protected:
  // Creates any missing parents too, so nested relative paths work.
  void Make(const std::string& relative) { fs::create_directories(home_ + "/" + relative); }
  void WriteUserDirs(const std::string& configFolder, const std::string& text) {
    fs::create_directories(configFolder);
    // The temporary stream truncates any earlier file and is flushed and closed at the end of this
    // statement, before any DownloadsFolder call reads it.
    std::ofstream(configFolder + "/user-dirs.dirs") << text;
  }

  velmo_test::TempDir dir_;
  // Must stay declared after dir_, because members are built in declaration order and this reads
  // dir_.
  const std::string home_ = dir_.path();
};

TEST_F(DownloadsFolder, IsTheFolderTheDesktopNamesWhenItExists) {
  Make("Téléchargements");
  Make("Downloads");
  WriteUserDirs(home_ + "/.config", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  // Both folders exist, so the result shows the file's name wins over Downloads; an empty config
  // home means home/.config is read.
  EXPECT_EQ(platform::DownloadsFolder({home_, ""}), home_ + "/Téléchargements");
}

TEST_F(DownloadsFolder, ReadsTheFileUnderAnAbsoluteConfigHomeOnly) {
  Make("from-config-home");
  Make("from-dot-config");
  WriteUserDirs(home_ + "/elsewhere", "XDG_DOWNLOAD_DIR=\"$HOME/from-config-home\"\n");
  WriteUserDirs(home_ + "/.config", "XDG_DOWNLOAD_DIR=\"$HOME/from-dot-config\"\n");
  EXPECT_EQ(platform::DownloadsFolder({home_, home_ + "/elsewhere"}), home_ + "/from-config-home");
  // A relative config home is ignored and home/.config is used instead.
  EXPECT_EQ(platform::DownloadsFolder({home_, "relative"}), home_ + "/from-dot-config");
}

TEST_F(DownloadsFolder, FallsBackToDownloadsThenHome) {
  // No file at all.
  EXPECT_EQ(platform::DownloadsFolder({home_, ""}), home_);
  Make("Downloads");
  EXPECT_EQ(platform::DownloadsFolder({home_, ""}), home_ + "/Downloads");
  // A named folder that is missing counts as none.
  WriteUserDirs(home_ + "/.config", "XDG_DOWNLOAD_DIR=\"$HOME/gone\"\n");
  EXPECT_EQ(platform::DownloadsFolder({home_, ""}), home_ + "/Downloads");
  fs::remove(home_ + "/Downloads");
  EXPECT_EQ(platform::DownloadsFolder({home_, ""}), home_);
}

TEST_F(DownloadsFolder, IsTheRootWithoutAHome) {
  // An empty or relative home cannot anchor any folder, so the result is the root.
  EXPECT_EQ(platform::DownloadsFolder({"", ""}), "/");
  EXPECT_EQ(platform::DownloadsFolder({"relative/home", ""}), "/");
}

}  // namespace
