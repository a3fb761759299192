#include "cli/cli.h"

#include <iterator>
#include <utility>

#include <gtest/gtest.h>

namespace {

using base::ErrorKind;

// The exit statuses are documented (docs/command-line.md); scripts test them.
TEST(CliTest, TheExitStatusOfAnInstancesErrorComesFromItsKind) {
  constexpr std::pair<ErrorKind, cli::ExitStatus> cases[] = {
      {ErrorKind::kUnavailable, cli::kExitNotRunning}, {ErrorKind::kInvalid, cli::kExitBadInput},
      {ErrorKind::kNotFound, cli::kExitBadInput},      {ErrorKind::kOther, cli::kExitFailed},
      {ErrorKind::kExpired, cli::kExitFailed},         {ErrorKind::kCanceled, cli::kExitFailed},
      {ErrorKind::kUnreachable, cli::kExitFailed},     {ErrorKind::kDiskFull, cli::kExitFailed},
      {ErrorKind::kNoPermission, cli::kExitFailed},    {ErrorKind::kBusy, cli::kExitFailed},
  };
  static_assert(std::size(cases) == std::size(base::kErrorKindNames), "every kind has a row");
  for (const auto& [kind, status] : cases)
    EXPECT_EQ(cli::ExitStatusOf(kind), status) << base::ErrorKindName(kind);
}

}  // namespace
