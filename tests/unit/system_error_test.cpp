/*
 * Checks that system error numbers map to base::ErrorKind values, both bare and wrapped in a
 * generic-category std::error_code. It also checks that ErrnoError builds its text from the call,
 * the path and strerror. Finally, the platform file functions must hand up the matching kind from
 * real failures on disk and devices.
 */
#include "platform/system_error.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "platform/local_file.h"
#include "platform/part_file.h"
#include "test_support.h"

namespace {

using base::ErrorKind;

// Each number must give the same kind in both forms. EIO, EEXIST, EINTR and 0 are all expected to
// fall to kOther.
TEST(SystemErrorTest, ErrnoValuesMapToKinds) {
  constexpr std::pair<int, ErrorKind> cases[] = {
      {ENOENT, ErrorKind::kNotFound},
      {ENOTDIR, ErrorKind::kNotFound},
      {ENOSPC, ErrorKind::kDiskFull},
      {EDQUOT, ErrorKind::kDiskFull},
      {EACCES, ErrorKind::kNoPermission},
      {EPERM, ErrorKind::kNoPermission},
      {EROFS, ErrorKind::kNoPermission},
      {EIO, ErrorKind::kOther},
      {EEXIST, ErrorKind::kOther},
      {EINTR, ErrorKind::kOther},
      {0, ErrorKind::kOther},
  };
  for (const auto& [value, kind] : cases) {
    EXPECT_EQ(platform::KindOfErrno(value), kind) << value;
    EXPECT_EQ(platform::KindOfErrorCode(std::error_code(value, std::generic_category())), kind)
        << value;
  }
  // A code of another category is no system error number, whatever its value.
  EXPECT_EQ(platform::KindOfErrorCode(std::make_error_code(std::io_errc::stream)),
            ErrorKind::kOther);
}

TEST(SystemErrorTest, TheTextNamesTheCallThePathAndTheReason) {
  // With a path the text is "call path: reason". With an empty path the path and its space are
  // left out, giving "write: " and the reason.
  const base::Error error = platform::ErrnoError("open", "/x/a.txt", ENOSPC);
  EXPECT_EQ(error.kind(), ErrorKind::kDiskFull);
  EXPECT_EQ(error.text(), std::string("open /x/a.txt: ") + std::strerror(ENOSPC));
  EXPECT_EQ(platform::ErrnoError("write", "", EACCES).text(),
            std::string("write: ") + std::strerror(EACCES));
}

// The seams hand the kinds up from real failures, not only from the table.
TEST(SystemErrorTest, FileSeamsReportTheKindOfTheirFailure) {
  velmo_test::TempDir dir;
  const std::string plain = dir.path() + "/plain.txt";
  // Writing one byte makes a regular file. A path below it then fails with ENOTDIR, which the
  // table maps to kNotFound.
  std::ofstream(plain) << "x";

  EXPECT_EQ(platform::StatPath(dir.path() + "/missing").error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(platform::OpenForReading(plain + "/below").error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(platform::RemoveFile(dir.path() + "/missing").kind(), ErrorKind::kNotFound);

  // /dev/full fails every write with ENOSPC, as a full disk does.
  auto full = platform::PositionalFile::OpenReadWrite("/dev/full");
  // ASSERT stops the test here when /dev/full cannot be opened, since value() below needs an open
  // file.
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full.value().WriteAt("abc", 3, 0).kind(), ErrorKind::kDiskFull);

  // The folder only lets its owner read and enter it, so creating a part file in it, or in a
  // folder below it, must fail with kNoPermission. The temp folder is opened to everyone so that a
  // child running as "nobody" can still reach it.
  const std::string locked = dir.path() + "/locked";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  // Under root the check runs in a forked child, so its answer comes back only through the child's
  // exit status.
  EXPECT_TRUE(velmo_test::AsOrdinaryUser([&] {
    return platform::PartFile::Create(locked).error().kind() == ErrorKind::kNoPermission &&
           platform::PartFile::Create(locked + "/sub").error().kind() == ErrorKind::kNoPermission;
  }));
}

}  // namespace
