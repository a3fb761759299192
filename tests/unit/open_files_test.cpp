#include "platform/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace {

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Start from a soft limit below the hard one, as a login session usually sets it.
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = platform::RaiseOpenFileLimit();
  ASSERT_TRUE(raised.ok()) << raised.error().text();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised.value(), static_cast<uint64_t>(before.rlim_max));
  // Already at the hard limit: nothing to do, the same answer.
  EXPECT_EQ(platform::RaiseOpenFileLimit().value(), static_cast<uint64_t>(before.rlim_max));

  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
