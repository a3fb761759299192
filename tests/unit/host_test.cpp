/*
 * Checks the host queries against the system: HostName must equal uname's node name, and
 * GetLocalIP must return the source address of the route to a loopback target, or fail for an
 * empty, named, IPv6 or out-of-range target.
 */
#include "platform/host.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace {

TEST(HostInfo, NameIsTheSystemsNodeName) {
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  EXPECT_EQ(platform::HostName(), system.nodename);
}

TEST(HostInfo, LocalIPIsTheSourceAddressOfTheRoute) {
  // 127.0.0.2 is reached from 127.0.0.1: the answer is the chosen source, not the target.
  for (const char* target : {"127.0.0.1", "127.0.0.2"}) {
    auto ip = platform::GetLocalIP(target);
    ASSERT_TRUE(ip.ok()) << target << ": " << ip.error().text();
    EXPECT_EQ(ip.value(), "127.0.0.1") << target;
  }
}

TEST(HostInfo, LocalIPFailsWithoutAnAddressOrRoute) {
  for (const char* target : {"", "localhost", "::1", "300.1.1.1"}) {
    auto ip = platform::GetLocalIP(target);
    EXPECT_FALSE(ip.ok()) << target;
    // A failed result still carries a value, and that value must be empty.
    EXPECT_TRUE(ip.value().empty()) << target;
  }
}

}  // namespace
