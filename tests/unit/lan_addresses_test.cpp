// This host's addresses as adapters come and go: which one names it, which ones are its own,
// where phones reach it, and its registry entry moving with its address.
#include "app/lan_addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "test_support.h"

namespace {

using lanNet::Adapter;

// Builds an adapter that is up and multicast, with a hardware address whose last byte is its
// index, so the two fixed adapters below differ in name, index, hardware address and IPv4
// addresses.
Adapter Lan(std::string name, unsigned index, std::vector<std::string> ipv4) {
  Adapter adapter;
  adapter.name = std::move(name);
  adapter.index = index;
  adapter.up = true;
  adapter.multicast = true;
  adapter.hardwareAddress = {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(index)};
  adapter.ipv4 = std::move(ipv4);
  return adapter;
}

// Two adapters on different subnets; the cases mix them to stand for one adapter being plugged in
// or pulled out.
const Adapter kEth0 = Lan("eth0", 2, {"10.99.0.11"});
const Adapter kEth1 = Lan("eth1", 3, {"10.201.0.10"});

TEST(HostIpFor, TheRouteUnlessChosenAdaptersDoNotCarryIt) {
  struct Case {
    const char* what;
    std::string routeIp;
    app::AdapterView adapters;
    std::string expected;
  };
  // In each view the first list is what the host uses, the second what the computer lists, and the
  // flag marks a chosen set; with no route the first used adapter wins, which is why eth1 listed
  // first gives 10.201.0.10.
  const std::vector<Case> cases = {
      {"the route's address", "10.99.0.11", {{kEth0, kEth1}, {kEth0, kEth1}, false}, "10.99.0.11"},
      {"no route: the first adapter's", "", {{kEth1, kEth0}, {kEth0, kEth1}, false}, "10.201.0.10"},
      {"chosen adapters without the route's address",
       "10.99.0.11",
       {{kEth1}, {kEth0, kEth1}, true},
       "10.201.0.10"},
      {"chosen adapters that carry it",
       "10.99.0.11",
       {{kEth0}, {kEth0, kEth1}, true},
       "10.99.0.11"},
      {"no adapter at all", "", {{}, {}, false}, ""},
  };
  for (const auto& [what, routeIp, adapters, expected] : cases)
    EXPECT_EQ(app::HostIpFor(routeIp, adapters), expected) << what;
}

// Both the empty list and a list where only one name matches pass; only when no name matches does
// the error name each missing name and each listed adapter, in their order.
TEST(CheckChosenAdapters, FailsOnlyWhenNoneOfTheNamesExists) {
  const std::vector<Adapter> listed = {Lan("lo", 1, {"127.0.0.1"}), kEth0};
  EXPECT_FALSE(app::CheckChosenAdapters({}, listed));
  EXPECT_FALSE(app::CheckChosenAdapters({"eth0", "eth9"}, listed));
  // An Error converts to true only when it holds a failure, which is why passing checks above use
  // EXPECT_FALSE.
  const base::Error missing = app::CheckChosenAdapters({"eth9", "wlan7"}, listed);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.kind(), base::ErrorKind::kNotFound);
  EXPECT_EQ(missing.text(), "no network adapter named eth9, wlan7 (this computer has: lo, eth0)");
}

class FollowAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.SetEventSink(&events_);
    app::ApplyAdapters(state_, "10.99.0.11", {{kEth0}, {kEth0}, false});
  }
  // An empty routeIp makes the route lookup fail with "no route", so by default each follow runs
  // as if no route existed; the lambda keeps its own copy of the address.
  void Follow(const app::AdapterView& adapters, std::string routeIp = "") {
    app::FollowAdapters(
        state_,
        [routeIp]() -> base::Result<std::string> {
          if (routeIp.empty()) return base::Error("no route");
          return routeIp;
        },
        adapters);
  }
  common::ProcessState state_;
  velmo_test::RecordingEvents events_;
};

TEST_F(FollowAdaptersTest, AnAdapterThatComesAndGoesIsOwnAndReachableWhileItIsThere) {
  Follow({{kEth0, kEth1}, {kEth0, kEth1}, false});
  EXPECT_EQ(state_.HostIp(), "10.99.0.11");  // its address is still there
  EXPECT_TRUE(state_.IsOwnAddress("10.201.0.10"));
  EXPECT_EQ(state_.LanAddresses(),
            (std::vector<common::LanAddress>{{"eth0", "10.99.0.11"}, {"eth1", "10.201.0.10"}}));
  Follow({{kEth0}, {kEth0}, false});
  EXPECT_FALSE(state_.IsOwnAddress("10.201.0.10"));
  EXPECT_EQ(state_.LanAddresses(), (std::vector<common::LanAddress>{{"eth0", "10.99.0.11"}}));

  // Two follows changed the address list twice, so two events; each payload lists adapter and ip
  // in the list's order.
  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) EXPECT_EQ(event.name, protocol::kEventLanAddresses);
  EXPECT_EQ(events[0].payload,
            nlohmann::ordered_json::parse(R"([{"adapter":"eth0","ip":"10.99.0.11"},)"
                                          R"({"adapter":"eth1","ip":"10.201.0.10"}])"));
  EXPECT_EQ(events[1].payload,
            nlohmann::ordered_json::parse(R"([{"adapter":"eth0","ip":"10.99.0.11"}])"));
}

// The share carries the old address, so the test shows that both the entry's key and the share's
// own Ip are rewritten.
TEST_F(FollowAdaptersTest, WhenTheHostsAddressIsGoneItsEntryAndSharesMoveToTheNewOne) {
  common::Share share;
  share.ShareId = 42;
  share.Title = "notes.txt";
  share.Ip = "10.99.0.11";
  state_.hostRegistry.SetHost({"desk", "10.99.0.11", {share}});

  Follow({{kEth1}, {kEth1}, false});  // eth0 unplugged, no route left
  EXPECT_EQ(state_.HostIp(), "10.201.0.10");
  EXPECT_FALSE(state_.hostRegistry.HasHost("10.99.0.11"));
  // The share is found by its id under the new address, and its Ip field now holds it too.
  auto moved = state_.hostRegistry.Get(42, "10.201.0.10");
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(moved.value().Ip, "10.201.0.10");
  EXPECT_EQ(state_.hostRegistry.GetHost("10.201.0.10")->Nick, "desk");
  EXPECT_FALSE(state_.IsOwnAddress("10.99.0.11"));
}

TEST_F(FollowAdaptersTest, ARouteStillCachedThroughAGoneAdapterIsNotTaken) {
  Follow({{kEth1}, {kEth1}, false}, /*routeIp=*/"10.99.0.11");
  EXPECT_EQ(state_.HostIp(), "10.201.0.10");
}

}  // namespace
