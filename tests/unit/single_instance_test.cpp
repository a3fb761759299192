/*
 * Tests the per-data-folder process lock. SingleInstanceLock::Acquire takes a lock file inside a
 * runtime folder, and LockFileName derives that file's name from the data folder. Acquire returns
 * a Result whose error IsAlreadyRunning classifies. The fixture builds a fresh temporary tree with
 * a runtime folder and two data folders for each test and removes it afterwards. Tests cover
 * spellings of one folder, failure kinds, release across processes and on destruction, and how
 * RuntimeDirectory picks the runtime folder.
 */
#include "platform/single_instance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; a null return
    // stops SetUp before any path is used.
    char pattern[] = "/tmp/velmo-lock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    runtime_ = root_ + "/run";
    fs::create_directories(runtime_);
    fs::create_directories(root_ + "/data-a");
    fs::create_directories(root_ + "/data-b");
  }
  void TearDown() override { fs::remove_all(root_); }

  base::Result<platform::SingleInstanceLock> Lock(const std::string& dataDir) {
    return platform::SingleInstanceLock::Acquire(dataDir, runtime_);
  }

  std::string root_, runtime_;
};

TEST_F(SingleInstance, SecondHolderOfTheSameDataFolderIsRefused) {
  auto first = Lock(root_ + "/data-a");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first.value().held());
  EXPECT_EQ(fs::path(first.value().path()).parent_path(), runtime_);

  // Other spellings of the same folder name the same lock.
  for (const std::string& same :
       {root_ + "/data-a", root_ + "/data-a/", root_ + "/data-b/../data-a"}) {
    auto second = Lock(same);
    EXPECT_FALSE(second.ok()) << same;
    EXPECT_TRUE(platform::IsAlreadyRunning(second.error())) << second.error().text();
    // value() is read even on failure and reports the lock as not held.
    EXPECT_FALSE(second.value().held());
  }

  auto other = Lock(root_ + "/data-b");
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_NE(other.value().path(), first.value().path());
}

// main() exits quietly only for a lock held by another copy; every other failure to take it
// is an error worth a non-zero exit. The decision rests on the error's kind, not its words.
TEST_F(SingleInstance, OnlyALockHeldElsewhereCountsAsAlreadyRunning) {
  auto held = Lock(root_ + "/data-a");
  ASSERT_TRUE(held.ok()) << held.error().text();
  const std::string plainFile = root_ + "/plain-file";
  { std::ofstream(plainFile) << "x"; }
  // The lock file for data-b is made a dangling symlink beforehand; Acquire must refuse it as an
  // ordinary error, not as another holder.
  const std::string dangling = runtime_ + "/" + platform::LockFileName(root_ + "/data-b");
  fs::create_symlink(root_ + "/elsewhere", dangling);

  struct Case {
    const char* what;
    std::string dataDir, runtimeDir;
    bool alreadyRunning;
  };
  const Case cases[] = {
      {"held by another holder", root_ + "/data-a", runtime_, true},
      {"runtime folder missing", root_ + "/data-a", root_ + "/missing", false},
      {"runtime folder is a file", root_ + "/data-a", plainFile, false},
      {"lock file is a symlink", root_ + "/data-b", runtime_, false},
  };
  for (const auto& [what, dataDir, runtimeDir, alreadyRunning] : cases) {
    auto second = platform::SingleInstanceLock::Acquire(dataDir, runtimeDir);
    ASSERT_FALSE(second.ok()) << what;
    EXPECT_EQ(platform::IsAlreadyRunning(second.error()), alreadyRunning)
        << what << ": " << second.error().text();
    if (alreadyRunning) {
      EXPECT_EQ(second.error().text(), platform::kAlreadyRunning) << what;
    }
  }
  EXPECT_FALSE(platform::IsAlreadyRunning(base::Error(std::string(platform::kAlreadyRunning))))
      << "the same words without the kind";
}

TEST_F(SingleInstance, AnotherProcessIsRefusedUntilTheHolderEnds) {
  // Runs Acquire in a forked child and returns its exit code: 1 if refused, 0 if taken, -1 if the
  // child did not exit normally. _exit keeps the child from running the parent's exit handlers.
  const auto childResult = [&] {
    pid_t child = ::fork();
    if (child == 0) _exit(Lock(root_ + "/data-a").ok() ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  {
    auto held = Lock(root_ + "/data-a");
    ASSERT_TRUE(held.ok()) << held.error().text();
    EXPECT_EQ(childResult(), 1);
    platform::SingleInstanceLock moved = std::move(held).value();  // moving keeps it held
    EXPECT_EQ(childResult(), 1);
  }
  EXPECT_EQ(childResult(), 0);  // released on destruction
  EXPECT_TRUE(Lock(root_ + "/data-a").ok());
}

// An absolute XDG value is returned as given. Empty or relative input falls back to a folder under
// /tmp ending in the user id. lstat shows it is a real directory, not a symlink, with no group or
// other permission bits.
TEST_F(SingleInstance, RuntimeFolderComesFromXdgOrIsAPrivateTmpFolder) {
  auto fromXdg = platform::RuntimeDirectory("/run/user/1000");
  ASSERT_TRUE(fromXdg.ok());
  EXPECT_EQ(fromXdg.value(), "/run/user/1000");

  for (const char* unusable : {"", "relative/run"}) {
    auto fallback = platform::RuntimeDirectory(unusable);
    ASSERT_TRUE(fallback.ok()) << fallback.error().text();
    EXPECT_EQ(fallback.value(), "/tmp/velmo-" + std::to_string(::getuid()));
    struct stat info {};
    ASSERT_EQ(::lstat(fallback.value().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);
  }
}

// The name starts with a fixed identifier and a dash, and differs between data folders.
TEST_F(SingleInstance, LockFileNameCarriesTheIdentifier) {
  const std::string name = platform::LockFileName(root_ + "/data-a");
  EXPECT_EQ(name.rfind("6edc613054a64f93bcee2a2788d5109d-", 0), 0u) << name;
  EXPECT_NE(name, platform::LockFileName(root_ + "/data-b"));
}

}  // namespace
