// The multicast node's decisions, without opening the multicast socket: a socket in this
// machine's own namespace would send packets onto the real network. The node itself runs in
// the namespace harness.
#include "lanNet/lan_net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using lanNet::Adapter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A nonzero hardware address, so the "no hardware address" and "all-zero hardware address" cases
// each differ from a usable adapter by that one field alone.
const std::vector<uint8_t> kMac = {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03};

// Builds the baseline adapter that passes every flag and address check; loopback and master keep
// their defaults, so each test case changes exactly one thing from here.
Adapter Usable(std::string name, unsigned index, std::vector<std::string> ipv4) {
  Adapter adapter;
  adapter.name = std::move(name);
  adapter.index = index;
  adapter.up = true;
  adapter.multicast = true;
  adapter.hardwareAddress = kMac;
  adapter.ipv4 = std::move(ipv4);
  return adapter;
}

// Reduces adapters to their names so ElementsAre and EXPECT_EQ check which adapters came back and
// in what order.
std::vector<std::string> Names(const std::vector<Adapter>& adapters) {
  std::vector<std::string> names;
  for (const auto& adapter : adapters) names.push_back(adapter.name);
  return names;
}

TEST(UsableAdapters, FiltersByFlagsHardwareAddressAndName) {
  struct Case {
    const char* name;
    Adapter adapter;
    bool usable;
  };
  auto with = [](auto change) {
    Adapter adapter = Usable("eth0", 2, {"10.0.0.1"});
    change(adapter);
    return adapter;
  };
  const std::vector<Case> cases = {
      {"wired adapter", with([](Adapter&) {}), true},
      {"down", with([](Adapter& a) { a.up = false; }), false},
      {"no multicast", with([](Adapter& a) { a.multicast = false; }), false},
      {"no hardware address", with([](Adapter& a) { a.hardwareAddress.clear(); }), false},
      {"all-zero hardware address", with([](Adapter& a) { a.hardwareAddress.assign(6, 0); }),
       false},
      {"loopback", with([](Adapter& a) { a.loopback = true; }), false},
      {"virtual switch", with([](Adapter& a) { a.name = "vEthernet (Default Switch)"; }), false},
      {"virtual switch, upper case", with([](Adapter& a) { a.name = "VETHERNET (WSL)"; }), false},
      {"plain veth", with([](Adapter& a) { a.name = "veth1a2b"; }), true},
      {"port of a container bridge", with([](Adapter& a) {
         a.name = "veth1a2b";
         a.master = "docker0";
       }),
       false},
      {"container bridge", with([](Adapter& a) { a.name = "docker0"; }), false},
      {"container network bridge", with([](Adapter& a) { a.name = "br-3f2a9c1d0e7b"; }), false},
      {"virtual machines' bridge", with([](Adapter& a) { a.name = "virbr0"; }), false},
      {"virtual machines' host adapter", with([](Adapter& a) { a.name = "vboxnet0"; }), false},
      {"plain bridge of the LAN", with([](Adapter& a) { a.name = "br0"; }), true},
      {"port of the LAN bridge", with([](Adapter& a) { a.master = "br0"; }), true},
      {"wireless", with([](Adapter& a) { a.name = "wlp2s0"; }), true},
      {"no IPv4 address is still used", with([](Adapter& a) { a.ipv4.clear(); }), true},
  };
  // The case name is streamed into the failure message so a failing row can be told apart.
  for (const auto& [name, adapter, usable] : cases)
    EXPECT_EQ(lanNet::IsUsableAdapter(adapter), usable) << name;

  // All cases go in as one list to check that filtering keeps input order: the first case ("wired
  // adapter") becomes "first", the last ("no IPv4") becomes "last", and the "port of the LAN
  // bridge" row keeps the name eth0. The docker0-mastered veth is dropped even though it shares
  // the name veth1a2b with the kept plain veth.
  std::vector<Adapter> all;
  for (const auto& c : cases) all.push_back(c.adapter);
  all.front().name = "first";
  all.back().name = "last";
  EXPECT_THAT(Names(lanNet::UsableAdapters(all)),
              ElementsAre("first", "veth1a2b", "br0", "eth0", "wlp2s0", "last"));
}

// Without a default route this host is named by its first usable adapter's first address.
TEST(UsableAdapters, FirstUsableAddressSkipsWhatIsNotTheLan) {
  // docker0 is excluded by name and eth1 is usable but has no address, so the result falls to
  // eth0's first of its two addresses. With only those two, nothing qualifies and the result is
  // the empty string.
  Adapter docker = Usable("docker0", 3, {"172.17.0.1"});
  Adapter bare = Usable("eth1", 4, {});
  const std::vector<Adapter> adapters = {docker, bare, Usable("eth0", 2, {"10.0.0.7", "10.0.0.8"})};
  EXPECT_EQ(lanNet::FirstUsableAddress(adapters), "10.0.0.7");
  EXPECT_EQ(lanNet::FirstUsableAddress({docker, bare}), "");
}

// Uses the real adapters of the machine running the test, so it assumes an adapter named "lo"
// exists.
TEST(UsableAdapters, MachineLoopbackIsListedButNeverUsed) {
  auto listed = lanNet::ListAdapters();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  bool sawLoopback = false;
  for (const auto& adapter : listed.value()) {
    if (adapter.name != "lo") continue;
    sawLoopback = true;
    EXPECT_TRUE(adapter.loopback);
    EXPECT_THAT(adapter.ipv4, ::testing::Contains("127.0.0.1"));
    EXPECT_FALSE(lanNet::IsUsableAdapter(adapter));
  }
  EXPECT_TRUE(sawLoopback);
}

// The down adapter fails IsUsableAdapter yet its addresses still count as this host's.
TEST(OwnAddressesOf, EveryAdapterLoopbackAndTheHostAddress) {
  Adapter down = Usable("eth1", 3, {"192.168.7.5", "192.168.7.6"});
  down.up = false;  // not usable for multicast, still this host's
  const std::vector<Adapter> adapters = {Usable("eth0", 2, {"10.0.0.1"}), down,
                                         Usable("wlan0", 4, {})};
  const common::OwnAddresses own = lanNet::OwnAddressesOf(adapters, "172.16.0.9");
  EXPECT_THAT(own.Addresses(), ElementsAre("10.0.0.1", "172.16.0.9", "192.168.7.5", "192.168.7.6"));
  for (const char* ip :
       {"10.0.0.1", "192.168.7.6", "172.16.0.9", "127.0.0.1", "127.3.4.5", "0.0.0.0"})
    EXPECT_TRUE(own.Contains(ip)) << ip;
  for (const char* ip : {"10.0.0.2", "128.0.0.1", "", "localhost"})
    EXPECT_FALSE(own.Contains(ip)) << ip;
  // Without a host address (start-up could not learn it) the adapters still count.
  EXPECT_THAT(lanNet::OwnAddressesOf(adapters, "").Addresses(),
              ElementsAre("10.0.0.1", "192.168.7.5", "192.168.7.6"));
}

// Chosen names only narrow the usable set, never widen it. A name counts as unknown only when no
// listed adapter carries it, so the down eth1 and docker0 are silently skipped rather than
// reported.
TEST(ChooseAdapters, ChosenNamesLimitTheUsableOnesAndMissingNamesAreReported) {
  Adapter down = Usable("eth1", 3, {"192.168.7.5"});
  down.up = false;
  Adapter docker = Usable("docker0", 5, {"172.17.0.1"});
  const std::vector<Adapter> listed = {Usable("eth0", 2, {"10.0.0.1"}), down,
                                       Usable("wlan0", 4, {"192.168.1.20"}), docker};
  struct Case {
    const char* what;
    std::vector<std::string> chosen;
    std::vector<std::string> used;
    std::vector<std::string> unknown;
  };
  const std::vector<Case> cases = {
      {"none chosen: every usable one", {}, {"eth0", "wlan0"}, {}},
      {"one chosen", {"wlan0"}, {"wlan0"}, {}},
      {"listed order, not chosen order", {"wlan0", "eth0"}, {"eth0", "wlan0"}, {}},
      {"a chosen adapter that is down or a virtual switch is still not used",
       {"eth1", "docker0"},
       {},
       {}},
      {"missing names are reported", {"eth9", "eth0", "usb0"}, {"eth0"}, {"eth9", "usb0"}},
  };
  for (const auto& [what, chosen, used, unknown] : cases) {
    const lanNet::AdapterChoice choice = lanNet::ChooseAdapters(listed, chosen);
    EXPECT_EQ(Names(choice.adapters), used) << what;
    EXPECT_EQ(choice.unknown, unknown) << what;
  }
}

// The cases show adapters matched by name and index together: eth1 recreated with index 9 appears
// as both a leave and a join. A gained address on the same eth0 yields only an announce. Announce
// covers both new adapters and changed addresses.
TEST(DiffAdapters, JoinsWhatCameLeavesWhatWentAndAnnouncesWhereAddressesAreNew) {
  const Adapter eth0 = Usable("eth0", 2, {"10.0.0.1"});
  const Adapter eth1 = Usable("eth1", 7, {"10.201.0.10"});
  const Adapter eth0Readdressed = Usable("eth0", 2, {"10.0.0.1", "10.0.0.2"});
  const Adapter eth1Recreated = Usable("eth1", 9, {"10.201.0.10"});  // same name, new index
  struct Case {
    const char* what;
    std::vector<Adapter> current;
    std::vector<Adapter> next;
    std::vector<std::string> join;
    std::vector<std::string> leave;
    std::vector<std::string> announce;
  };
  const std::vector<Case> cases = {
      {"unchanged", {eth0, eth1}, {eth0, eth1}, {}, {}, {}},
      {"an adapter came", {eth0}, {eth0, eth1}, {"eth1"}, {}, {"eth1"}},
      {"an adapter went", {eth0, eth1}, {eth0}, {}, {"eth1"}, {}},
      {"the first adapter of a host that had none", {}, {eth0}, {"eth0"}, {}, {"eth0"}},
      {"an address was added", {eth0}, {eth0Readdressed}, {}, {}, {"eth0"}},
      {"removed and made again under the same name",
       {eth0, eth1},
       {eth0, eth1Recreated},
       {"eth1"},
       {"eth1"},
       {"eth1"}},
  };
  for (const auto& [what, current, next, join, leave, announce] : cases) {
    const lanNet::AdapterChange change = lanNet::DiffAdapters(current, next);
    EXPECT_EQ(Names(change.join), join) << what;
    EXPECT_EQ(Names(change.leave), leave) << what;
    EXPECT_EQ(Names(change.announce), announce) << what;
    // Empty() must agree with all three lists being empty in every row.
    EXPECT_EQ(change.Empty(), join.empty() && leave.empty() && announce.empty()) << what;
  }
}

// Routes the platform log into a recording sink for each test and detaches it afterwards, so
// messages from later tests are not recorded here.
class JoinTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetLogSink(log); }
  void TearDown() override { platform::SetLogSink(nullptr); }
  std::shared_ptr<velmo_test::RecordingLog> log = std::make_shared<velmo_test::RecordingLog>();
};

TEST_F(JoinTest, WiredAndWirelessBothJoinAndGiveTheirAddresses) {
  std::vector<unsigned> joined;
  auto outcome = lanNet::JoinAdapters(
      {Usable("eth0", 2, {"192.168.1.10"}), Usable("wlan0", 3, {"192.168.2.20", "10.1.1.1"})},
      [&](const Adapter& a) {
        joined.push_back(a.index);
        return base::Error();
      });
  EXPECT_THAT(joined, ElementsAre(2u, 3u));
  // localIp is every joined adapter's addresses, concatenated in adapter order.
  EXPECT_THAT(outcome.localIp, ElementsAre("192.168.1.10", "192.168.2.20", "10.1.1.1"));
  EXPECT_TRUE(outcome.keepSocket);
  EXPECT_THAT(log->Messages(), IsEmpty());
}

TEST_F(JoinTest, FailuresAreLoggedPerAdapter) {
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    std::vector<std::string> failingJoins;  // adapter names whose join fails
    std::vector<std::string> localIp;
    bool keepSocket;
    std::vector<std::string> logs;
  };
  // An adapter whose address lookup failed carries addressError.
  Adapter unreadable = Usable("wlan0", 3, {"10.0.0.9"});
  unreadable.addressError = "netlink: permission denied";
  // keepSocket turns false only when nothing joined. Every adapter failing logs each failure plus
  // a final start-up error carrying the last cause; an empty list logs that start-up error with
  // nothing after the colon. The unreadable-adapter row keeps the socket without joining anything.
  const std::vector<Case> cases = {
      {"one of two joins fails",
       {Usable("eth0", 2, {"10.0.0.1"}), Usable("eth1", 4, {"10.0.1.1"})},
       {"eth0"},
       {"10.0.0.1", "10.0.1.1"},
       true,
       {"网卡eth0加入群错误：No such device"}},
      {"every join fails",
       {Usable("eth0", 2, {"10.0.0.1"}), Usable("eth1", 4, {"10.0.1.1"})},
       {"eth0", "eth1"},
       {"10.0.0.1", "10.0.1.1"},
       false,
       {"网卡eth0加入群错误：No such device", "网卡eth1加入群错误：No such device",
        "启动群消息错误：No such device"}},
      {"no usable adapter", {}, {}, {}, false, {"启动群消息错误："}},
      {"unreadable addresses: kept, not joined, not a failed join",
       {unreadable},
       {},
       {},
       true,
       {"网卡wlan0获取ip地址错误：netlink: permission denied"}},
  };
  for (const auto& [name, adapters, failingJoins, localIp, keepSocket, logs] : cases) {
    // A fresh log per case keeps one row's messages out of the next row's comparison.
    log = std::make_shared<velmo_test::RecordingLog>();
    platform::SetLogSink(log);
    std::vector<std::string> attempted;
    // A structured binding is captured through an init-capture (clang refuses it otherwise).
    auto outcome =
        lanNet::JoinAdapters(adapters, [&, &failingJoins = failingJoins](const Adapter& a) {
          attempted.push_back(a.name);
          for (const auto& failing : failingJoins)
            if (failing == a.name) return base::Error("No such device");
          return base::Error();
        });
    EXPECT_EQ(outcome.localIp, localIp) << name;
    EXPECT_EQ(outcome.keepSocket, keepSocket) << name;
    EXPECT_EQ(log->Messages(), logs) << name;
    // Only the unreadable case uses the name wlan0, so this guard can only trip there.
    for (const auto& a : attempted)
      EXPECT_NE(a, "wlan0") << name << ": joined an unreadable adapter";
  }
}

// Each adapter is selected and then written in turn; the returned error is the last write's alone.
// A selection failure is logged, not returned, and does not skip that adapter's write.
TEST_F(JoinTest, SendGoesOutOfEveryAdapterAndReturnsTheLastWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> writeErrors;  // one per adapter; "" succeeds
    std::string failingSelect;             // adapter whose selection fails
    std::string result;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"all succeed", {"", ""}, "", "", {}},
      {"earlier write failed, last succeeded", {"sendto: Network is unreachable", ""}, "", "", {}},
      {"last write failed",
       {"", "sendto: Network is unreachable"},
       "",
       "sendto: Network is unreachable",
       {}},
      {"selection failure is logged and the write still happens",
       {"", ""},
       "eth1",
       "",
       {"发送群消息失败：setsockopt IP_MULTICAST_IF: No such device"}},
  };
  const std::vector<Adapter> adapters = {Usable("eth0", 2, {}), Usable("eth1", 3, {})};
  for (const auto& [name, writeErrors, failingSelect, result, logs] : cases) {
    log = std::make_shared<velmo_test::RecordingLog>();
    platform::SetLogSink(log);
    std::vector<std::string> order;
    // Counts writes so each one takes the next entry of writeErrors. at() throws if more writes
    // happen than there are entries.
    size_t writes = 0;
    base::Error error = lanNet::SendEachAdapter(
        adapters,
        [&, &failingSelect = failingSelect](const Adapter& a) {
          order.push_back("select " + a.name);
          if (a.name == failingSelect)
            return base::Error("setsockopt IP_MULTICAST_IF: No such device");
          return base::Error();
        },
        [&, &writeErrors = writeErrors] {
          order.push_back("write");
          return base::Error(writeErrors.at(writes++));
        });
    EXPECT_THAT(order, ElementsAre("select eth0", "write", "select eth1", "write")) << name;
    EXPECT_EQ(error.text(), result) << name;
    EXPECT_EQ(log->Messages(), logs) << name;
  }
}

// Any callback invocation would bump calls and return a non-empty error, so a zero count with an
// empty error shows neither callback ran.
TEST_F(JoinTest, NoAdaptersSendsNothing) {
  int calls = 0;
  base::Error error = lanNet::SendEachAdapter(
      {}, [&](const Adapter&) { return base::Error(std::to_string(++calls)); },
      [&] { return base::Error(std::to_string(++calls)); });
  EXPECT_FALSE(error);
  EXPECT_EQ(calls, 0);
}

TEST(HandlerPool, RunsTasksOffTheCallerAndDropsWhenFull) {
  // Pool with one worker and a queue of two, per the comments below.
  lanNet::HandlerPool pool(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};

  // This task parks the only worker on `released` until the test lets it go, so later submissions
  // can only queue.
  ASSERT_TRUE(pool.Submit([&] {
    started.set_value();
    released.wait();
    ++ran;
  }));
  started.get_future().wait();  // the only worker is busy from here on
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));  // queue of two is full: dropped, caller not blocked

  std::promise<void> last;
  release.set_value();
  // Wait for the queue to drain by queueing a marker once there is room.
  while (!pool.Submit([&] { last.set_value(); })) std::this_thread::yield();
  last.get_future().wait();
  // Three runs: the blocking task and the two queued ones. The refused fourth never ran.
  EXPECT_EQ(ran.load(), 3);
}

TEST(HandlerPool, StopDropsQueuedTasksAndRefusesNewOnes) {
  // Room enough that a refusal below can only mean Stop has begun.
  auto pool = std::make_unique<lanNet::HandlerPool>(1, 1'000'000);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->Submit([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  ASSERT_TRUE(pool->Submit([&] { ++ran; }));
  // Stop runs on its own thread because it waits for the running task, and that task waits on
  // `release`, which this thread sets only after a refusal shows Stop has begun.
  std::thread stopper([&] { pool->Stop(); });
  // Stop waits for the running task; let it finish.
  while (pool->Submit([&] { ++ran; }))  // refused once Stop has begun
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release.set_value();
  stopper.join();
  // Nothing queued ran, neither the task accepted before Stop nor any accepted by the loop above,
  // so Stop drops the queue instead of draining it.
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(pool->Submit([&] { ++ran; }));
}

// Records when each repeat was sent, relative to a start the test sets.
class RepeatLog {
 public:
  // Called on the repeater's thread. The notify wakes WaitFor whenever another send is recorded.
  void Sent() {
    std::lock_guard lock(mutex_);
    at_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
  }
  // Waits up to `limit` for `count` sends; the offsets from `start` of those seen.
  std::vector<std::chrono::milliseconds> WaitFor(size_t count, std::chrono::milliseconds limit,
                                                 std::chrono::steady_clock::time_point start) {
    std::unique_lock lock(mutex_);
    // The predicate makes the wait end early once `count` sends are in, or at `limit` otherwise.
    // The returned offsets cover every send seen, which may be more or fewer than `count`.
    changed_.wait_for(lock, limit, [&] { return at_.size() >= count; });
    std::vector<std::chrono::milliseconds> offsets;
    for (auto when : at_)
      offsets.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(when - start));
    return offsets;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::time_point> at_;
};

TEST(JoinRepeater, SendsOncePerDelayAndStartPlansAnew) {
  using std::chrono::milliseconds;
  RepeatLog sends;
  // Delays of 100 ms and 300 ms, so one Start plans exactly two sends.
  lanNet::JoinRepeater repeater([&] { sends.Sent(); }, {milliseconds(100), milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  repeater.Start();
  auto offsets = sends.WaitFor(2, milliseconds(5000), start);
  ASSERT_EQ(offsets.size(), 2u);
  // Only lower bounds are checked, since a timer may fire late but not early.
  EXPECT_GE(offsets[0], milliseconds(100));
  EXPECT_GE(offsets[1], milliseconds(300));
  // Nothing more is planned.
  EXPECT_EQ(sends.WaitFor(3, milliseconds(400), start).size(), 2u);
  // A second Start plans both again.
  repeater.Start();
  // The second Start plans both delays again, bringing the total to four.
  EXPECT_EQ(sends.WaitFor(4, milliseconds(5000), start).size(), 4u);
}

TEST(JoinRepeater, CancelAndStopDropWhatIsPlanned) {
  using std::chrono::milliseconds;
  RepeatLog sends;
  const auto start = std::chrono::steady_clock::now();
  {
    // A single 200 ms delay. Each 500 ms wait below is long enough for it to have fired.
    lanNet::JoinRepeater repeater([&] { sends.Sent(); }, {milliseconds(200)});
    repeater.Start();
    // Cancel right after Start drops the planned send before its delay elapses.
    repeater.Cancel();
    EXPECT_TRUE(sends.WaitFor(1, milliseconds(500), start).empty());
    repeater.Start();
    repeater.Stop();
    // The repeater is destroyed at the end of this scope with nothing planned.
    repeater.Start();  // after Stop: nothing
  }
  // Even after destruction no send arrives, so neither the Start before Stop nor the one after it
  // left anything behind.
  EXPECT_TRUE(sends.WaitFor(1, milliseconds(500), start).empty());
}

}  // namespace
