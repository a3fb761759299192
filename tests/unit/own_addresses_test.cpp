#include "common/own_addresses.h"

#include <gtest/gtest.h>

#include <array>

#include "common/process_state.h"

namespace {

using common::OwnAddresses;

TEST(OwnAddresses, ListedAddressesAndTheLoopbackBlockWhenAsked) {
  const OwnAddresses withLoopback({"10.0.0.1", "192.168.7.5"}, /*loopback=*/true);
  const OwnAddresses listedOnly({"10.0.0.1", "192.168.7.5"}, /*loopback=*/false);
  struct Case {
    const char* ip;
    bool withLoopback;
    bool listedOnly;
  };
  const std::array cases = {
      Case{"10.0.0.1", true, true},     Case{"192.168.7.5", true, true},
      Case{"10.0.0.2", false, false},   Case{"127.0.0.1", true, false},
      Case{"127.255.1.2", true, false}, Case{"0.0.0.0", true, false},
      Case{"128.0.0.1", false, false},  Case{"10.0.0.1 ", false, false},
      Case{"", false, false},           Case{"localhost", false, false},
  };
  for (const auto& [ip, inWithLoopback, inListedOnly] : cases) {
    EXPECT_EQ(withLoopback.Contains(ip), inWithLoopback) << "'" << ip << "'";
    EXPECT_EQ(listedOnly.Contains(ip), inListedOnly) << "'" << ip << "'";
  }
  EXPECT_TRUE(OwnAddresses().Empty());
  EXPECT_FALSE(OwnAddresses().Contains("127.0.0.1"));
  EXPECT_FALSE(OwnAddresses({}, true).Empty());
}

// Before SetHostIp even the empty string is not own. After SetOwnAddresses the host IP still
// matches, so the host IP and the given set are combined, not swapped.
TEST(OwnAddresses, TheStateCountsItsHostAddressAndTheSetItWasGiven) {
  common::ProcessState state;
  EXPECT_FALSE(state.IsOwnAddress(""));  // nothing is own before start-up
  EXPECT_FALSE(state.IsOwnAddress("127.0.0.1"));
  state.SetHostIp("10.0.0.1");
  EXPECT_TRUE(state.IsOwnAddress("10.0.0.1"));
  EXPECT_FALSE(state.IsOwnAddress(""));
  state.SetOwnAddresses(OwnAddresses({"192.168.7.5"}, /*loopback=*/true));
  EXPECT_TRUE(state.IsOwnAddress("10.0.0.1"));
  EXPECT_TRUE(state.IsOwnAddress("192.168.7.5"));
  EXPECT_TRUE(state.IsOwnAddress("127.0.0.1"));
  EXPECT_FALSE(state.IsOwnAddress("10.0.0.2"));
}

}  // namespace
