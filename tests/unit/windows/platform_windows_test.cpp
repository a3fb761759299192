// The Windows side of the OS seam: UTF-8 names through the wide calls, positional file access,
// file times, disk space, the owner-only file, handing files to their programs (its failures;
// a success would start a program), the single-instance lock, and the encrypted store
// on a folder with a Chinese name. Built and run in the Windows build only (under Wine here).
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/disk.h"
#include "platform/fs.h"
#include "platform/launch.h"
#include "platform/local_file.h"
#include "platform/login_start.h"
#include "platform/single_instance.h"
#include "platform/terminal.h"
#include "platform/user_folders.h"
#include "platform/win32.h"
#include "sqlite/store.h"
#include "test_support.h"

namespace {

using base::ErrorKind;
using velmo_test::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowsText, Utf8AndUtf16RoundTrip) {
  const struct {
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"", L""},
      {"share.txt", L"share.txt"},
      {"下载/文件.txt", L"\u4e0b\u8f7d/\u6587\u4ef6.txt"},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},  // outside the BMP: a surrogate pair
  };
  for (const auto& [utf8, wide] : cases) {
    EXPECT_EQ(platform::Wide(utf8), wide) << utf8;
    EXPECT_EQ(platform::Utf8(wide), utf8) << utf8;
    EXPECT_EQ(platform::Utf8FromPath(platform::PathFromUtf8(utf8)), utf8) << utf8;
  }
}

TEST(WindowsText, PathsUseForwardSlashes) {
  EXPECT_EQ(platform::Utf8FromPath(std::filesystem::path(L"C:\\Users\\\u674e\\a.txt")),
            "C:/Users/\u674e/a.txt");
}

TEST(WindowsErrors, CodesBecomeKinds) {
  const struct {
    unsigned long code;
    ErrorKind kind;
  } cases[] = {
      {2, ErrorKind::kNotFound},       // ERROR_FILE_NOT_FOUND
      {3, ErrorKind::kNotFound},       // ERROR_PATH_NOT_FOUND
      {5, ErrorKind::kNoPermission},   // ERROR_ACCESS_DENIED
      {19, ErrorKind::kNoPermission},  // ERROR_WRITE_PROTECT
      {32, ErrorKind::kBusy},          // ERROR_SHARING_VIOLATION
      {112, ErrorKind::kDiskFull},     // ERROR_DISK_FULL
      {87, ErrorKind::kOther},         // ERROR_INVALID_PARAMETER
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(platform::KindOfWindowsError(code), kind) << code;
    const base::Error error = platform::WindowsError("open", "C:/x", code);
    EXPECT_EQ(error.kind(), kind) << code;
    EXPECT_EQ(error.text().rfind("open C:/x: ", 0), 0u) << error.text();
  }
}

TEST(WindowsFiles, PositionalWritesReadsAndTimesUnderAChineseName) {
  TempDir dir;
  const std::string path = dir.path() + "/下载-文件.bin";

  auto file = platform::PositionalFile::OpenReadWrite(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  // Pieces written out of order land at their offsets.
  ASSERT_FALSE(file.value().WriteAt("world", 5, 6));
  ASSERT_FALSE(file.value().WriteAt("hello ", 6, 0));
  file.value().Close();
  EXPECT_EQ(ReadAll(path), "hello world");

  auto opened = platform::OpenForReading(path);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened.value().status.size, 11);
  EXPECT_FALSE(opened.value().status.folder);
  EXPECT_FALSE(platform::ProbeRead(opened.value().fd.get(), 0));
  EXPECT_FALSE(platform::ProbeRead(opened.value().fd.get(), 1000));  // past the end: no error

  // A time before and one after 1970, to the file system's 100 ns.
  for (const auto& [seconds, nanos] : {std::pair<int64_t, int32_t>{1700000000, 123456700},
                                       std::pair<int64_t, int32_t>{-86400, 500000000}}) {
    ASSERT_FALSE(platform::SetFileTimes(path, seconds, nanos));
    auto status = platform::StatPath(path);
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(status.value().mtimeSeconds, seconds);
    EXPECT_EQ(status.value().mtimeNanos, nanos);
  }

  auto folder = platform::StatPath(dir.path());
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  EXPECT_TRUE(folder.value().folder);

  opened = base::Error("closed");  // the open handle would keep the file from going away
  ASSERT_FALSE(platform::RemoveFile(path));
  EXPECT_EQ(platform::StatPath(path).error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(platform::RemoveFile(path).kind(), ErrorKind::kNotFound);
  EXPECT_EQ(platform::OpenForReading(path).error().kind(), ErrorKind::kNotFound);
}

TEST(WindowsFiles, OwnerOnlyFileIsReplacedWhole) {
  TempDir dir;
  const std::string path = dir.path() + "/ui.url";
  ASSERT_FALSE(platform::WriteOwnerOnlyFile(path, "http://127.0.0.1:1/?token=a\n"));
  ASSERT_FALSE(platform::WriteOwnerOnlyFile(path, "second"));
  EXPECT_EQ(ReadAll(path), "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(platform::PathFromUtf8(dir.path())),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left beside it
}

TEST(WindowsFiles, FoldersAndExistence) {
  TempDir dir;
  const std::string folder = dir.path() + "/数据";
  EXPECT_FALSE(platform::FileExists(folder));
  ASSERT_FALSE(platform::MakeFolder(folder));
  EXPECT_TRUE(platform::FileExists(folder));
  EXPECT_TRUE(platform::IsFolder(folder));
  EXPECT_TRUE(platform::MakeFolder(folder));  // something already stands there
  EXPECT_EQ(platform::MakeFolder(dir.path() + "/missing/child").kind(), ErrorKind::kNotFound);

  auto chosen = platform::ChooseDataDirectory(
      platform::DataDirectoryInputs{"C:/Program Files/Velmo", "", folder, ""});
  ASSERT_TRUE(chosen.ok()) << chosen.error().text();
  EXPECT_EQ(chosen.value(), folder + "/velmo");  // never the system's program folder
}

// A copy unpacked from the zip keeps its data beside itself; the installer's marker sends an
// installed copy's data to the user's folder although its per-user folder is writable.
TEST(WindowsFiles, InstalledCopyKeepsItsDataInTheUserFolder) {
  TempDir program;
  TempDir local;
  const platform::DataDirectoryInputs inputs{program.path(), "", local.path(), ""};
  auto unpacked = platform::ChooseDataDirectory(inputs);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().text();
  EXPECT_EQ(unpacked.value(), program.path());

  std::ofstream(platform::PathFromUtf8(program.path()) / platform::kInstalledMarker) << "Velmo";
  auto installed = platform::ChooseDataDirectory(inputs);
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  EXPECT_EQ(installed.value(), local.path() + "/velmo");
}

// The profile and Downloads known folders, as UTF-8 with "/" separators, and a console that
// is not one: the tests' output goes to a pipe.
TEST(WindowsUserFolders, ProfileDownloadsAndAPipedOutput) {
  const std::string home = platform::HomeFolder();
  EXPECT_TRUE(platform::IsFolder(home)) << home;
  EXPECT_EQ(home.find('\\'), std::string::npos) << home;
  const std::string downloads = platform::DownloadsFolder();
  EXPECT_TRUE(platform::IsFolder(downloads)) << downloads;
  EXPECT_EQ(downloads.find('\\'), std::string::npos) << downloads;
  EXPECT_FALSE(platform::OutputIsTerminal());
  EXPECT_EQ(platform::TerminalColumns(), 0u);
}

// The log-in start is a value under the user's Run key that names the program, quoted.
TEST(WindowsLoginStart, RunValueComesAndGoes) {
  const platform::LoginStart start("Velmo test " + std::to_string(::GetCurrentProcessId()));
  EXPECT_FALSE(start.Enabled());
  EXPECT_FALSE(start.Disable());
  ASSERT_FALSE(start.Enable("C:/Users/用户/AppData/Local/Programs/Velmo/velmo.exe"));
  EXPECT_TRUE(start.Enabled());
  EXPECT_EQ(platform::AutostartEntry("C:/Program Files/Velmo/velmo.exe"),
            "\"C:\\Program Files\\Velmo\\velmo.exe\"");
  ASSERT_FALSE(start.Disable());
  EXPECT_FALSE(start.Enabled());
}

TEST(WindowsDisk, SpaceOfTheTempFolder) {
  TempDir dir;
  auto space = platform::QueryVolumeSpace(dir.path());
  ASSERT_TRUE(space.ok()) << space.error().text();
  EXPECT_GT(space.value().total, 0);
  EXPECT_LE(space.value().available, space.value().total);
  EXPECT_LE(space.value().used, space.value().total);
  EXPECT_EQ(platform::QueryVolumeSpace(dir.path() + "/missing").error().kind(),
            ErrorKind::kNotFound);
}

// Handing a file to its program says why it could not, by kind, and shows nothing then: a file
// that is missing, a type no program is registered for, and show-in-folder for a file whose
// folder is gone too (the shell cannot name it, and the folder it falls back to is missing).
TEST(WindowsLaunch, FailuresSayWhyByKind) {
  TempDir dir;
  const std::string unknownType = dir.path() + "/数据.velmo-no-program-for-this";
  std::ofstream(platform::PathFromUtf8(unknownType)) << "x";
  const struct {
    std::string target;
    ErrorKind kind;
  } cases[] = {
      {dir.path() + "/missing.txt", ErrorKind::kNotFound},
      {dir.path() + "/缺少/报告.txt", ErrorKind::kNotFound},
      {unknownType, ErrorKind::kUnavailable},
  };
  for (const auto& [target, kind] : cases) {
    const base::Error error = platform::OpenWithDefaultApp(target);
    ASSERT_TRUE(error) << target;
    EXPECT_EQ(error.kind(), kind) << target << ": " << error.text();
  }
  const base::Error shown = platform::ShowInFolder(dir.path() + "/缺少/报告.txt");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown.kind(), ErrorKind::kNotFound) << shown.text();
}

TEST(WindowsSingleInstance, SecondHolderIsRefusedWhateverTheSpelling) {
  TempDir dir;
  const std::string runtime = dir.path() + "/run";
  ASSERT_FALSE(platform::MakeFolder(runtime));
  ASSERT_FALSE(platform::MakeFolder(dir.path() + "/Data"));
  ASSERT_FALSE(platform::MakeFolder(dir.path() + "/other"));

  auto first = platform::SingleInstanceLock::Acquire(dir.path() + "/Data", runtime);
  ASSERT_TRUE(first.ok()) << first.error().text();
  for (const std::string& same :
       {dir.path() + "/Data", dir.path() + "/data/", dir.path() + "/other/../Data"}) {
    auto second = platform::SingleInstanceLock::Acquire(same, runtime);
    ASSERT_FALSE(second.ok()) << same;
    EXPECT_TRUE(platform::IsAlreadyRunning(second.error())) << second.error().text();
  }
  auto other = platform::SingleInstanceLock::Acquire(dir.path() + "/other", runtime);
  EXPECT_TRUE(other.ok()) << other.error().text();

  first = base::Error("released");
  EXPECT_TRUE(platform::SingleInstanceLock::Acquire(dir.path() + "/Data", runtime).ok());
}

TEST(WindowsStore, EncryptedStoreKeepsItsDataAndRefusesAnotherKey) {
  TempDir dir;
  const std::string runPath = dir.path() + "/数据";
  ASSERT_FALSE(platform::MakeFolder(runPath));
  {
    sqlite::Store store(sqlite::StoreOptions{runPath, "key-1", 1000, 2});
    ASSERT_FALSE(store.Open());
    ASSERT_FALSE(store.SetNick("李雷"));
    ASSERT_FALSE(store.Close());
  }
  const std::string bytes = ReadAll(runPath + "/" + sqlite::Store::kFileName);
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");  // encrypted from the first page on
  {
    sqlite::Store store(sqlite::StoreOptions{runPath, "key-1", 1000, 2});
    ASSERT_FALSE(store.Open());
    EXPECT_EQ(store.QueryProfile().Nick, "李雷");
    ASSERT_FALSE(store.Close());
  }
  sqlite::Store wrongKey(sqlite::StoreOptions{runPath, "key-2", 1000, 2});
  EXPECT_TRUE(wrongKey.Open());
}

}  // namespace
