/*
 * Checks the error kinds' wire names in both directions and how an Error picks its code. The first
 * test pins each kind to its name, reads each name back and checks that no two kinds share a name.
 * The second shows that lookup by name is exact, with no case folding and no separator swapping.
 * The third shows that code() falls back to the kind's name unless a separate code is given.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <utility>

namespace {

using base::Error;
using base::ErrorKind;

// The wire names are a contract with the page, scripts and the command line: a renamed kind
// breaks them, so each name is pinned here.
TEST(ErrorKindTest, WireNamesAreFixedAndReadBack) {
  constexpr std::array cases = {
      std::pair{ErrorKind::kOther, "other"},
      std::pair{ErrorKind::kInvalid, "invalid"},
      std::pair{ErrorKind::kNotFound, "not_found"},
      std::pair{ErrorKind::kExpired, "expired"},
      std::pair{ErrorKind::kBusy, "busy"},
      std::pair{ErrorKind::kUnavailable, "unavailable"},
      std::pair{ErrorKind::kCanceled, "canceled"},
      std::pair{ErrorKind::kUnreachable, "unreachable"},
      std::pair{ErrorKind::kDiskFull, "disk_full"},
      std::pair{ErrorKind::kNoPermission, "no_permission"},
  };
  // The build fails if kErrorKindNames gains or loses an entry without this table changing to
  // match.
  static_assert(cases.size() == std::size(base::kErrorKindNames));
  std::set<std::string> seen;
  for (const auto& [kind, name] : cases) {
    EXPECT_EQ(base::ErrorKindName(kind), name);
    EXPECT_EQ(base::ErrorKindFromName(name), kind) << name;
    // insert reports false for a repeat, so a name shared by two kinds fails here.
    EXPECT_TRUE(seen.insert(name).second) << "two kinds are called " << name;
  }
}

TEST(ErrorKindTest, AnUnknownNameIsNoKind) {
  for (const char* name : {"", "Not_Found", "not-found", "disk full", "others"})
    EXPECT_FALSE(base::ErrorKindFromName(name).has_value()) << name;
}

TEST(ErrorTest, TheCodeIsTheKindsNameUnlessTheMessageIsNamed) {
  EXPECT_EQ(Error("plain").code(), "other");
  // The message's language and wording never affect the code; only the kind does.
  EXPECT_EQ(Error(ErrorKind::kDiskFull, "电脑硬盘空间不足。").code(), "disk_full");
  const Error named(ErrorKind::kCanceled, "dialog canceled", "dialog_canceled");
  EXPECT_EQ(named.code(), "dialog_canceled");
  EXPECT_EQ(named.kind(), ErrorKind::kCanceled);
  EXPECT_EQ(named.text(), "dialog canceled");
}

}  // namespace
