/*
 * Checks the platform filesystem helpers against real folders. GetCurrentDirectory turns a start
 * path into an absolute folder, FileExists tests a path, and ChooseDataDirectory with
 * IsSystemProgramFolder picks where program data lives. The PlatformFs fixture gives each test a
 * fresh folder under /tmp and removes it afterwards. Checks that depend on permission bits run
 * through AsOrdinaryUser, and their lambdas return true when the outcome is the expected one.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using velmo_test::AsOrdinaryUser;

std::string Cwd() {
  return fs::current_path().string();
}

class PlatformFs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so afterwards pattern holds the name of
    // the folder it created.
    char pattern[] = "/tmp/velmo-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Tests lock folders by clearing permission bits; giving the owner full access to root_ first
    // lets remove_all read and delete inside it.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST(GetCurrentDirectory, IsTheAbsoluteFolderOfTheStartPath) {
  const std::string cwd = Cwd();
  const std::string parent = fs::path(cwd).parent_path().string();
  const std::string exeFolder = fs::read_symlink("/proc/self/exe").parent_path().string();
  // Each start path's folder is resolved against the current folder and normalised: "bin//./velmo"
  // gives cwd + "/bin", and "../tools/velmo" goes up one level first. A bare name or an empty path
  // falls back to the folder of /proc/self/exe.
  const std::array<std::pair<const char*, std::string>, 10> cases = {{
      {"/opt/velmo/velmo", "/opt/velmo"},
      {"/velmo", "/"},
      {"./velmo", cwd},
      {"bin/velmo", cwd + "/bin"},
      {"../tools/velmo", parent + "/tools"},
      {"bin//./velmo", cwd + "/bin"},
      {"\\opt\\velmo\\velmo", "/opt/velmo"},  // every "\" is a separator
      {"tools\\bin\\velmo", cwd + "/tools/bin"},
      {"velmo", exeFolder},  // found on PATH: the executable's own folder
      {"", exeFolder},
  }};
  for (const auto& [argv0, expected] : cases)
    EXPECT_EQ(platform::GetCurrentDirectory(argv0), expected) << argv0;
}

TEST(GetCurrentDirectory, UnreadableCurrentFolderGivesEmptyTextAndAMessage) {
  char pattern[] = "/tmp/velmo-cwd-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // A descriptor on the current folder lets fchdir come back after that folder is deleted, which a
  // chdir by name could not do.
  const int home = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(home, 0);
  ASSERT_EQ(::chdir(pattern), 0);
  ASSERT_EQ(::rmdir(pattern), 0);  // the current folder no longer has a path

  testing::internal::CaptureStdout();
  // A relative start path needs the current folder, so this call must return empty text and print
  // a message that mentions it.
  const std::string relative = platform::GetCurrentDirectory("bin/velmo");
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string absolute = platform::GetCurrentDirectory("/opt/velmo/velmo");
  ASSERT_EQ(::fchdir(home), 0);
  ::close(home);

  EXPECT_EQ(relative, "");
  EXPECT_NE(printed.find("current directory"), std::string::npos) << printed;
  EXPECT_EQ(absolute, "/opt/velmo");  // needs no current folder
}

TEST_F(PlatformFs, FileExistsForAnythingThatCanBeExamined) {
  std::ofstream(root_ + "/file.txt") << "x";
  fs::create_directory(root_ + "/folder");
  // The link's target is never created, so anything that follows the link finds nothing.
  fs::create_symlink(root_ + "/missing", root_ + "/dangling");
  const std::array<std::pair<std::string, bool>, 6> cases = {{
      {root_ + "/file.txt", true},
      {root_ + "/folder", true},
      {root_ + "/folder/", true},
      {root_ + "/missing", false},
      {root_ + "/file.txt/child", false},  // not a folder
      {root_ + "/dangling", false},        // a link is followed, like every other examination
  }};
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(platform::FileExists(path), expected) << path;
}

TEST_F(PlatformFs, FileExistsIsFalseWhenAccessIsDenied) {
  // mkdtemp makes root_ accessible to its owner only, so others need this to reach the folders
  // inside it.
  fs::permissions(root_, fs::perms::all);  // others may reach root_ itself
  fs::create_directory(root_ + "/open");
  fs::create_directory(root_ + "/locked");
  std::ofstream(root_ + "/open/file") << "x";
  std::ofstream(root_ + "/locked/file") << "x";
  fs::permissions(root_ + "/open", fs::perms::all);
  // With no permission bits, an ordinary user cannot look up the file inside, while root could;
  // that is why both checks run through AsOrdinaryUser.
  fs::permissions(root_ + "/locked", fs::perms::none);
  const std::string open = root_ + "/open/file", locked = root_ + "/locked/file";
  EXPECT_TRUE(AsOrdinaryUser([&] { return platform::FileExists(open); }));
  EXPECT_TRUE(AsOrdinaryUser([&] { return !platform::FileExists(locked); }));
  // TearDown only reopens root_ itself, so the locked folder is reopened here for remove_all to
  // descend into it.
  fs::permissions(root_ + "/locked", fs::perms::owner_all);
}

TEST_F(PlatformFs, DataDirectoryChoice) {
  const std::string program = root_ + "/program";
  fs::create_directories(program);
  struct Case {
    const char* what;
    platform::DataDirectoryInputs inputs;
    std::string expected;
  };
  // The inputs are, in order, the program folder, an override, the XDG data home and the home
  // folder. The order of preference is: the override, then a writable program folder, then an
  // absolute XDG home plus "velmo", then home plus ".local/share/velmo". A program folder that
  // does not exist is passed over. Every case shares root_, so later cases find folders made by
  // earlier ones.
  const std::array<Case, 6> cases = {{
      {"override wins and is created",
       {program, root_ + "/chosen/deep", root_ + "/xdg", root_},
       root_ + "/chosen/deep"},
      {"writable program folder", {program, "", root_ + "/xdg", root_}, program},
      {"xdg data home",
       {root_ + "/absent", "", root_ + "/xdg", root_ + "/home"},
       root_ + "/xdg/velmo"},
      {"relative xdg is ignored",
       {root_ + "/absent", "", "rel/xdg", root_ + "/home"},
       root_ + "/home/.local/share/velmo"},
      {"home fallback",
       {root_ + "/absent", "", "", root_ + "/home"},
       root_ + "/home/.local/share/velmo"},
      {"no program folder known", {"", "", root_ + "/xdg2", root_}, root_ + "/xdg2/velmo"},
  }};
  for (const auto& [what, inputs, expected] : cases) {
    auto chosen = platform::ChooseDataDirectory(inputs);
    ASSERT_TRUE(chosen.ok()) << what << ": " << chosen.error().text();
    EXPECT_EQ(chosen.value(), expected) << what;
    EXPECT_TRUE(fs::is_directory(chosen.value())) << what;
  }
  // "xdg/velmo" was created by the third case; its group and other permission bits must all be
  // clear.
  struct stat info {};
  ASSERT_EQ(::stat((root_ + "/xdg/velmo").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);  // a folder we create for the user is private
}

TEST_F(PlatformFs, RelativeOverrideIsMadeAbsolute) {
  const std::string cwd = Cwd();
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  auto chosen = platform::ChooseDataDirectory({"", "peer/./one", "", ""});
  // The test changes back before asserting, so a failed assertion cannot leave the process inside
  // root_ for later tests.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(chosen.ok()) << chosen.error().text();
  // "peer/./one" is resolved against root_, with the "." part removed.
  EXPECT_EQ(chosen.value(), root_ + "/peer/one");
}

TEST_F(PlatformFs, ReadOnlyProgramFolderIsNotChosen) {
  const std::string program = root_ + "/program", xdg = root_ + "/xdg";
  fs::create_directories(program);
  fs::create_directories(xdg);
  fs::permissions(root_, fs::perms::all);
  fs::permissions(xdg, fs::perms::all);
  // Readable and searchable but writable by nobody else, so the ordinary user running the check
  // below cannot write to the program folder and XDG must win.
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  EXPECT_TRUE(AsOrdinaryUser([&] {
    auto chosen = platform::ChooseDataDirectory({program, "", xdg, ""});
    return chosen.ok() && chosen.value() == xdg + "/velmo";
  }));
  EXPECT_TRUE(fs::is_directory(xdg + "/velmo"));
}

TEST_F(PlatformFs, InstalledProgramKeepsItsDataUnderXdg) {
  // Root may write to /usr/bin; the data must still go to the user's data home.
  for (const std::string folder : {"/usr/bin", "/usr/local/bin", "/opt/velmo", "/bin"}) {
    EXPECT_TRUE(platform::IsSystemProgramFolder(folder)) << folder;
    const std::string xdg = root_ + "/xdg-installed";
    // The same XDG folder is used for every system folder: the first pass creates it, and later
    // passes choose it again.
    auto chosen = platform::ChooseDataDirectory({folder, "", xdg, ""});
    ASSERT_TRUE(chosen.ok()) << folder << ": " << chosen.error().text();
    EXPECT_EQ(chosen.value(), xdg + "/velmo") << folder;
  }
  // Matching is by whole path parts: "/usrlocal" and "/optical" share only a text prefix with
  // "/usr" and "/opt". A build folder under a home, or root_, is not a system folder.
  for (const std::string& folder :
       std::vector<std::string>{"/usrlocal", "/home/me/velmo/build", "/optical", root_})
    EXPECT_FALSE(platform::IsSystemProgramFolder(folder)) << folder;
}

}  // namespace
