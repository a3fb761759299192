#include "lanNet/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/process_state.h"
#include "common/records_json.h"
#include "common/util.h"
#include "http/client.h"
#include "http/server.h"
#include "lanNet/packet.h"
#include "loopback_server.h"
#include "test_support.h"

namespace {

using lanNet::Bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Key shared by the fixture's encoder and decoder; kOtherKey has the same length but different
// content, so datagrams built with it must fail the check.
constexpr char kKey[] = "TestPacketKey-0123456789";
constexpr char kOtherKey[] = "OtherPacketKey-012345678";
// The single instant both fixed clocks report, so a datagram's stamp and the receiver's freshness
// check agree unless a test shifts one of them.
constexpr int64_t kNow = 1'700'000'000;
constexpr char kOwnIp[] = "10.0.0.1";
constexpr char kOtherLocalIp[] = "192.168.7.5";  // second adapter of this host
constexpr char kPeerIp[] = "10.0.0.2";
constexpr char kStrangerIp[] = "10.0.0.3";  // never in the registry

// Builds a clock that returns the captured value on every call.
lanNet::UnixClock FixedClock(int64_t now) {
  return [now] { return now; };
}

// Fills only the fields the tests compare; the rest keep their defaults. Tests pass an empty ip
// for shares that go over the wire, because the receiver fills in the sender's address.
common::Share MakeShare(int64_t id, std::string title, std::string ext, int64_t size,
                        std::string ip) {
  common::Share share;
  share.ShareId = id;
  share.Title = std::move(title);
  share.Ext = std::move(ext);
  share.Size = size;
  share.Ip = std::move(ip);
  return share;
}

// An exchange that answers from a script at once and records who was asked.
class FakeSync : public lanNet::HostExchange {
 public:
  // Records the address and copies the scripted answer under the lock, then calls done after the
  // lock is released. The callback therefore runs on the caller's thread before ExchangeWith
  // returns. It can also call Answer or Calls without deadlocking on the non-recursive mutex.
  void ExchangeWith(const std::string& ip, Done done) override {
    base::Result<lanNet::HostSummary> answer = [&] {
      std::lock_guard lock(mutex_);
      calls_.push_back(ip);
      return answer_;
    }();
    done(std::move(answer));
  }
  void Answer(base::Result<lanNet::HostSummary> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;  // guards calls_ and answer_
  std::vector<std::string> calls_;
  // An unscripted exchange fails with this text;
  // DelShareFromUnknownHostIsLoggedAndTheHostAskedForItsRecord expects it in the log.
  base::Result<lanNet::HostSummary> answer_{base::Error("not scripted")};
};

// Records what the senders put on the wire.
class RecordingSender : public lanNet::DatagramSender {
 public:
  // Keeps a copy of every datagram, even when it reports failWith. The default failWith is an
  // empty Error, which the sender tests treat as success.
  base::Error SendUdp4Multicast(std::span<const uint8_t> datagram) override {
    sent.emplace_back(datagram.begin(), datagram.end());
    return failWith;
  }
  std::vector<Bytes> sent;
  base::Error failWith;
};

// This host (10.0.0.1 and 192.168.7.5, nick "me", one share) knows one peer, 10.0.0.2 "bob",
// with two shares. Datagrams are stamped and checked against the same fixed clock.
class UnPacketTest : public ::testing::Test {
 protected:
  // The registry address kOwnIp and the second adapter both count as this host's own, so packets
  // from either must be ignored. The own share carries a LocalPath so the HTTP tests can check it
  // is blanked on the wire but kept in the registry.
  void SetUp() override {
    platform::SetLogSink(log);
    state.SetEventSink(&events);
    state.SetHostIp(kOwnIp);
    // Loopback stays foreign: the fake peers of these tests listen there.
    state.SetOwnAddresses(common::OwnAddresses({kOwnIp, kOtherLocalIp}, /*loopback=*/false));
    common::Profile profile;
    profile.Nick = "me";
    state.SetLocalProfile(profile);
    common::Share own = MakeShare(1, "own.txt", ".txt", 10, kOwnIp);
    own.LocalPath = "/home/me/own.txt";
    AddHost(kOwnIp, "me", {own});
    AddHost(kPeerIp, "bob",
            {MakeShare(21, "a.mp4", ".mp4", 100, kPeerIp),
             MakeShare(22, "b.pdf", ".pdf", 200, kPeerIp)});
  }
  // Removes the log sink so no later test writes into this fixture's RecordingLog after it is
  // gone.
  void TearDown() override { platform::SetLogSink(nullptr); }

  void AddHost(const std::string& ip, const std::string& nick, std::vector<common::Share> shares) {
    state.hostRegistry.SetHost({nick, ip, std::move(shares)});
  }

  // Serialises the whole registry so tests can compare it as text to prove a packet changed
  // nothing.
  std::string RegistryJson() const { return common::DumpJson(state.hostRegistry.ToJson()); }

  // Returns a copy taken from a snapshot; an unknown address yields a default HostData, so share
  // counts read 0 rather than failing the lookup.
  common::HostData Host(const std::string& ip) const {
    auto snapshot = state.hostRegistry.Snapshot();
    auto it = snapshot.find(ip);
    return it == snapshot.end() ? common::HostData{} : it->second;
  }

  // Reports a failed encode as a non-fatal expectation, with its error text, before taking the
  // bytes.
  static Bytes Must(const base::Result<Bytes>& datagram) {
    EXPECT_TRUE(datagram.ok()) << datagram.error().text();
    return datagram.value();
  }

  // Hands over one datagram and waits for the exchange it may have queued.
  void Receive(const std::string& ip, const Bytes& datagram) {
    // WaitIdle lets any exchange the handler queued finish. Without it, the checks that follow
    // could run before the exchange's effects land.
    handler.unPacket(ip, datagram);
    handler.WaitIdle();
  }

  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& event : events.Events()) names.push_back(event.name);
    return names;
  }

  // Members are built in declaration order, so state, the sinks and sync exist before handler
  // takes references to them.
  common::ProcessState state;
  velmo_test::RecordingEvents events;
  std::shared_ptr<velmo_test::RecordingLog> log = std::make_shared<velmo_test::RecordingLog>();
  FakeSync sync;
  lanNet::Encoder encoder{kKey, FixedClock(kNow)};
  // The handler's Decoder uses the same key and clock as encoder, so every datagram the fixture
  // encodes is fresh and authentic to it.
  lanNet::MessageHandler handler{state, lanNet::Decoder(kKey, FixedClock(kNow)), sync};
};

// Each case must leave the registry, events, exchange calls and log unchanged; drops are silent.
// The cases are packets from either of this host's addresses, a foreign key, a stamp 30 s old, a
// truncated body, 32 bytes (below a full header), and kind 9, which no handler claims.
TEST_F(UnPacketTest, DropsWithoutEffect) {
  const common::Share newShare = MakeShare(99, "new.bin", ".bin", 5, "");
  struct Case {
    const char* name;
    std::string ip;
    Bytes datagram;
  };
  // Removing the last byte leaves fewer body bytes than the length field in the header declares.
  Bytes truncated = Must(encoder.NewShare(newShare));
  truncated.pop_back();
  const std::vector<Case> cases = {
      {"leave from this host's first adapter", kOwnIp, Must(encoder.LeaveGroup())},
      {"join from this host's second adapter", kOtherLocalIp, Must(encoder.JoinGroup())},
      {"share from this host's second adapter", kOtherLocalIp, Must(encoder.NewShare(newShare))},
      {"another packet key", kPeerIp,
       Must(lanNet::Encoder(kOtherKey, FixedClock(kNow)).LeaveGroup())},
      {"30 seconds old", kPeerIp, Must(lanNet::Encoder(kKey, FixedClock(kNow - 30)).LeaveGroup())},
      {"new share with a body cut short", kPeerIp, truncated},
      {"shorter than a header", kPeerIp, Bytes(32, 0)},
      {"unknown kind", kPeerIp, Must(encoder.Encode(9, 0))},
  };
  // Taken once before the loop, so every case is checked against the original state rather than
  // the previous case's.
  const std::string before = RegistryJson();
  for (const auto& [name, ip, datagram] : cases) {
    Receive(ip, datagram);
    EXPECT_EQ(RegistryJson(), before) << name;
    EXPECT_THAT(EventNames(), IsEmpty()) << name;
  }
  // Checked after all cases: none of the dropped packets started an exchange or wrote a log line.
  EXPECT_THAT(sync.Calls(), IsEmpty());
  EXPECT_THAT(log->Messages(), IsEmpty());
}

// An empty nick stands for a host that has not finished initialising. sync is scripted to succeed,
// so a join that got through would have raised HostJoinGroup. The empty results show the packets
// were ignored, not failed.
TEST_F(UnPacketTest, IgnoresEverythingBeforeInitSetsTheNick) {
  state.SetNick("");
  sync.Answer(lanNet::HostSummary{{"ip", kPeerIp}, {"nick", "bob"}, {"shareCount", "2"}});
  const std::string before = RegistryJson();
  for (const Bytes& datagram : {Must(encoder.JoinGroup()), Must(encoder.LeaveGroup()),
                                Must(encoder.DelShare(21)), Must(encoder.EditHostName("x"))})
    Receive(kPeerIp, datagram);
  EXPECT_EQ(RegistryJson(), before);
  EXPECT_THAT(EventNames(), IsEmpty());
  EXPECT_THAT(sync.Calls(), IsEmpty());
}

TEST_F(UnPacketTest, PacketFromTheRegistryAddressCannotTouchTheOwnEntry) {
  // The registry address need not be among the adapters' (it is learned from the route).
  state.SetOwnAddresses(common::OwnAddresses({kOtherLocalIp}, /*loopback=*/false));
  const std::string before = RegistryJson();
  // Both packets are queued before a single WaitIdle, so a stray exchange from either would still
  // be counted.
  handler.unPacket(kOwnIp, Must(encoder.LeaveGroup()));
  handler.unPacket(kOwnIp, Must(encoder.JoinGroup()));
  handler.WaitIdle();
  EXPECT_EQ(RegistryJson(), before);
  EXPECT_THAT(EventNames(), IsEmpty());
  EXPECT_THAT(sync.Calls(), IsEmpty());
}

// A join from an unlisted address runs exactly one exchange. The exchange's summary becomes the
// HostJoinGroup payload, with its keys in ip, nick, shareCount order and the count kept as a
// string.
TEST_F(UnPacketTest, JoinSyncsAndAnnouncesTheHost) {
  sync.Answer(lanNet::HostSummary{{"ip", kStrangerIp}, {"nick", "carol"}, {"shareCount", "7"}});
  Receive(kStrangerIp, Must(encoder.JoinGroup()));
  EXPECT_THAT(sync.Calls(), ElementsAre(kStrangerIp));
  const auto recorded = events.Events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "HostJoinGroup");
  EXPECT_EQ(recorded[0].payload.dump(), R"({"ip":"10.0.0.3","nick":"carol","shareCount":"7"})");
  EXPECT_THAT(log->Messages(), IsEmpty());
}

TEST_F(UnPacketTest, FailedJoinSyncIsLoggedAndChangesNothing) {
  sync.Answer(base::Error("Couldn't connect to server"));
  const std::string before = RegistryJson();
  Receive(kStrangerIp, Must(encoder.JoinGroup()));
  // The logged line is a fixed prefix followed directly by the exchange's error text; no event is
  // raised and the registry stays as it was.
  EXPECT_THAT(log->Messages(), ElementsAre("同步数据错误Couldn't connect to server"));
  EXPECT_THAT(EventNames(), IsEmpty());
  EXPECT_EQ(RegistryJson(), before);
}

TEST_F(UnPacketTest, LeaveRemovesTheHostAndLaterSharesFromItAreIgnored) {
  // A leave removes only the sender's entry; the own entry stays, and the event payload is the
  // bare address as a JSON string.
  Receive(kPeerIp, Must(encoder.LeaveGroup()));
  EXPECT_EQ(state.hostRegistry.Snapshot().count(kPeerIp), 0u);
  EXPECT_EQ(state.hostRegistry.Snapshot().count(kOwnIp), 1u);
  auto recorded = events.Events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "HostLeaveGroup");
  EXPECT_EQ(recorded[0].payload.dump(), R"("10.0.0.2")");

  // FakeSync never files a record, so a share from the departed host finds no entry: it neither
  // recreates one nor raises an event.
  Receive(kPeerIp, Must(encoder.NewShare(MakeShare(23, "c.txt", ".txt", 1, ""))));
  EXPECT_EQ(state.hostRegistry.Snapshot().count(kPeerIp), 0u);
  EXPECT_EQ(events.Events().size(), 1u);
}

TEST_F(UnPacketTest, NewShareIsAppendedAndAnnouncedWithTheNewCount) {
  // The id sets bits above 32, so all eight bytes must round-trip. The title is non-ASCII and
  // contains a space, checking that UTF-8 text survives the wire.
  common::Share sent = MakeShare(0x0000'0100'0000'0001, "报告 final.docx", ".docx", 123456, "");
  sent.ExpireTime = kNow + 3600;
  sent.LocalPath = "C:\\never\\sent";  // the wire carries no local path
  Receive(kPeerIp, Must(encoder.NewShare(sent)));

  // The stored copy is what was sent, but with the sender's address filled in and no local path.
  common::Share expected = sent;
  expected.LocalPath.clear();
  expected.Ip = kPeerIp;
  const common::HostData bob = Host(kPeerIp);
  ASSERT_EQ(bob.Share.size(), 3u);
  EXPECT_EQ(common::ToJsonText(bob.Share.back()), common::ToJsonText(expected));

  // The NewShare event carries a DownLoadHistory built from the share. Both sides are parsed
  // before comparing, so key order does not matter.
  common::DownLoadHistory history;
  history.Title = expected.Title;
  history.Ip = kPeerIp;
  history.Ext = expected.Ext;
  history.Size = expected.Size;
  history.Share = expected;
  const auto recorded = events.Events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].name, "NewShare");
  EXPECT_EQ(nlohmann::json::parse(recorded[0].payload.dump()),
            nlohmann::json::parse(common::ToJsonText(history)));
  EXPECT_EQ(recorded[1].name, "NewShareCount");
  // The follow-up count event reports the new total, 2 listed plus 1 = 3, as a string.
  EXPECT_EQ(recorded[1].payload.dump(), R"({"ip":"10.0.0.2","nick":"bob","shareCount":"3"})");
}

// Id 30 arriving twice, as from a peer's two adapters, is listed once. Id 21 replaces the entry at
// index 0 in place, so the count stays at 2 + 1 = 3 and the order is kept.
TEST_F(UnPacketTest, RepeatedNewShareReplacesTheListedOne) {
  Receive(kPeerIp, Must(encoder.NewShare(MakeShare(30, "x.iso", ".iso", 9, ""))));
  Receive(kPeerIp, Must(encoder.NewShare(MakeShare(30, "x.iso", ".iso", 9, ""))));  // 2nd adapter
  Receive(kPeerIp, Must(encoder.NewShare(MakeShare(21, "a2.mp4", ".mp4", 101, ""))));
  const common::HostData bob = Host(kPeerIp);
  ASSERT_EQ(bob.Share.size(), 3u);
  EXPECT_EQ(bob.Share[0].Title, "a2.mp4");
  EXPECT_EQ(bob.Share[0].Size, 101);
  EXPECT_EQ(bob.Share[2].ShareId, 30);
  EXPECT_EQ(events.Events().back().payload["shareCount"], "3");
}

// Fills the peer to kMaxSharesPerHost with ids 1..N. A new id is dropped with no event. Id 7, at
// index 6, may still be replaced, and that raises both events.
TEST_F(UnPacketTest, HostAtTheShareLimitTakesNoNewIdsButStillReplaces) {
  std::vector<common::Share> many;
  for (size_t i = 0; i < common::kMaxSharesPerHost; ++i)
    many.push_back(MakeShare(static_cast<int64_t>(i + 1), "f", ".txt", 1, kPeerIp));
  AddHost(kPeerIp, "bob", std::move(many));
  Receive(kPeerIp, Must(encoder.NewShare(MakeShare(999'999, "new.txt", ".txt", 1, ""))));
  EXPECT_EQ(Host(kPeerIp).Share.size(), common::kMaxSharesPerHost);
  EXPECT_THAT(EventNames(), IsEmpty());
  Receive(kPeerIp, Must(encoder.NewShare(MakeShare(7, "renamed.txt", ".txt", 2, ""))));
  EXPECT_EQ(Host(kPeerIp).Share[6].Title, "renamed.txt");
  EXPECT_THAT(EventNames(), ElementsAre("NewShare", "NewShareCount"));
}

// Asks on every packet from an unknown host, however soon after the last answer.
lanNet::MessageHandler::Options EagerOptions() {
  // With both durations at zero, neither one delays another exchange with an unknown host.
  lanNet::MessageHandler::Options options;
  options.lookupInterval = std::chrono::milliseconds(0);
  options.joins.settled = std::chrono::milliseconds(0);
  return options;
}

TEST_F(UnPacketTest, PacketFromAnUnknownHostAsksForItsRecordOncePerInterval) {
  sync.Answer(lanNet::HostSummary{{"ip", kStrangerIp}, {"nick", "carol"}, {"shareCount", "1"}});
  const common::Share share = MakeShare(99, "new.bin", ".bin", 5, "");
  Receive(kStrangerIp, Must(encoder.NewShare(share)));
  Receive(kStrangerIp, Must(encoder.EditHostName("carol")));
  Receive(kStrangerIp, Must(encoder.DelShare(99)));
  // A leave from a host never listed is no reason to ask it for anything.
  Receive("10.0.0.4", Must(encoder.LeaveGroup()));
  EXPECT_THAT(sync.Calls(), ElementsAre(kStrangerIp));
  EXPECT_THAT(EventNames(), ElementsAre("HostJoinGroup", "HostLeaveGroup"));

  // With no interval every packet from an unknown host asks again.
  lanNet::MessageHandler eager{state, lanNet::Decoder(kKey, FixedClock(kNow)), sync,
                               EagerOptions()};
  eager.unPacket("10.0.0.5", Must(encoder.EditHostName("x")));
  eager.WaitIdle();
  eager.unPacket("10.0.0.5", Must(encoder.EditHostName("x")));
  eager.WaitIdle();
  EXPECT_THAT(sync.Calls(), ElementsAre(kStrangerIp, "10.0.0.5", "10.0.0.5"));
}

// The third argument is the arrival time. Age is arrival minus stamp, so kNow-19 less kNow-20
// gives 1 s and is accepted. kNow-20+30 gives 30 s and is refused, whatever the handler's clock
// says.
TEST_F(UnPacketTest, FreshnessIsJudgedAtArrival) {
  // Stamped 20 s before it is handled, but it arrived 1 s after it was sent: accepted.
  lanNet::Encoder earlier{kKey, FixedClock(kNow - 20)};
  handler.unPacket(kPeerIp, Must(earlier.EditHostName("bobby")), kNow - 19);
  EXPECT_EQ(Host(kPeerIp).Nick, "bobby");
  // Arrived 30 s after it was sent: stale, whatever the clock says when it is handled.
  handler.unPacket(kPeerIp, Must(earlier.EditHostName("stale")), kNow - 20 + 30);
  EXPECT_EQ(Host(kPeerIp).Nick, "bobby");
}

// Exchanges that hang until released, as with peers that accept and never answer; once
// released, the held ones end and later ones end at once.
class StallingSync : public lanNet::HostExchange {
 public:
  // Counts every start under the lock. Before Release it parks the callback; after Release it
  // answers at once, outside the lock.
  void ExchangeWith(const std::string& ip, Done done) override {
    {
      std::lock_guard lock(mutex_);
      ++started_;
      if (!released_) {
        held_.emplace_back(ip, std::move(done));
        return;
      }
    }
    done(Answer(ip));
  }
  // Swaps the parked callbacks out under the lock and runs them after unlocking, so a callback
  // that starts another exchange cannot deadlock on mutex_.
  void Release() {
    std::vector<std::pair<std::string, Done>> held;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      held.swap(held_);
    }
    for (auto& [ip, done] : held) done(Answer(ip));
  }
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  // Every stalled exchange ends with this summary, echoing the address it was called for.
  static lanNet::HostSummary Answer(const std::string& ip) {
    return {{"ip", ip}, {"nick", "slow"}, {"shareCount", "0"}};
  }
  std::mutex mutex_;  // guards everything below
  bool released_ = false;
  int started_ = 0;
  std::vector<std::pair<std::string, Done>> held_;
};

// With two exchanges in flight and four addresses waiting, the 40 joins from one address need one
// exchange. Of the 40 distinct addresses, only enough fit to fill 2 + 4 = 6 starts in all; the
// rest are dropped.
TEST_F(UnPacketTest, StalledJoinsHoldNoHandlerAndOneExchangePerAddress) {
  StallingSync stalling;
  lanNet::MessageHandler slow{state,
                              lanNet::Decoder(kKey, FixedClock(kNow)),
                              stalling,
                              {.joins = {.maxInFlight = 2, .maxWaiting = 4}}};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) slow.unPacket(kStrangerIp, Must(encoder.JoinGroup()));
  for (int i = 0; i < 40; ++i)
    slow.unPacket("10.0.1." + std::to_string(i), Must(encoder.JoinGroup()));
  // Every call returned at once, and the rename that follows is applied at once.
  slow.unPacket(kPeerIp, Must(encoder.EditHostName("renamed")));
  // The one-second bound shows no unPacket call blocked on a parked exchange, and the rename was
  // applied while exchanges were still held.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(Host(kPeerIp).Nick, "renamed");
  // Release ends the two parked exchanges; WaitIdle then lets the four waiting addresses start,
  // and each answers at once.
  stalling.Release();
  slow.WaitIdle();
  // One exchange for the address that sent 40 joins; two places and four waiting addresses
  // bounded the others.
  EXPECT_EQ(stalling.Started(), 2 + 4);
}

TEST_F(UnPacketTest, DelShareRemovesAndAnnounces) {
  struct Case {
    const char* name;
    int64_t id;
    std::vector<int64_t> idsLeft;
  };
  // Both cases run on one fixture in order, so the second sees only {22} left after the first
  // removed 21.
  const std::array<Case, 2> cases = {{
      {"listed id", 21, {22}},
      {"id the host does not list still gives the event", 777, {22}},
  }};
  for (const auto& [name, id, idsLeft] : cases) {
    const size_t before = events.Events().size();
    Receive(kPeerIp, Must(encoder.DelShare(id)));
    std::vector<int64_t> ids;
    for (const auto& share : Host(kPeerIp).Share) ids.push_back(share.ShareId);
    EXPECT_EQ(ids, idsLeft) << name;
    const auto recorded = events.Events();
    ASSERT_EQ(recorded.size(), before + 1) << name;
    EXPECT_EQ(recorded.back().name, "DelShare") << name;
    // shareId is a JSON number here, unlike shareCount in the count events, which is a string.
    EXPECT_EQ(recorded.back().payload.dump(),
              R"({"ip":"10.0.0.2","shareId":)" + std::to_string(id) + "}")
        << name;
  }
  EXPECT_THAT(log->Messages(), IsEmpty());
}

TEST_F(UnPacketTest, DelShareFromUnknownHostIsLoggedAndTheHostAskedForItsRecord) {
  Receive(kStrangerIp, Must(encoder.DelShare(21)));
  // The fake sync is not scripted here, so the exchange fails and is logged too.
  EXPECT_THAT(log->Messages(),
              ElementsAre("删除共享文件缓存失败：ip不存在", "同步数据错误not scripted"));
  EXPECT_THAT(sync.Calls(), ElementsAre(kStrangerIp));
  EXPECT_THAT(EventNames(), IsEmpty());
  EXPECT_EQ(Host(kPeerIp).Share.size(), 2u);
}

TEST_F(UnPacketTest, NicknameChangeUpdatesTheHostAtOnce) {
  Receive(kPeerIp, Must(encoder.EditHostName("鲍勃")));
  EXPECT_EQ(Host(kPeerIp).Nick, "鲍勃");
  // The host list reflects the rename too; the peer comes second, after this host's own entry.
  const auto hosts = state.hostRegistry.GetHostList("");
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[1].at("nick"), "鲍勃");
  const auto recorded = events.Events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "EditHostName");
  EXPECT_EQ(recorded[0].payload.dump(), R"({"ip":"10.0.0.2","nick":"鲍勃"})");
}

// The output always has ip, nick and shareCount in that order: a missing nick becomes empty and
// the unknown "extra" key is dropped.
TEST(HostSummaryJson, KeepsThePageOrderAndFillsMissingKeys) {
  const nlohmann::ordered_json j =
      lanNet::HostSummaryJson({{"shareCount", "2"}, {"ip", "1.2.3.4"}, {"extra", "x"}});
  EXPECT_EQ(j.dump(), R"({"ip":"1.2.3.4","nick":"","shareCount":"2"})");
}

// ---- senders ----

class SendersTest : public ::testing::Test {
 protected:
  // Same key and clock as the encoder, so each recorded datagram can be decoded back as a check.
  lanNet::Encoder encoder{kKey, FixedClock(kNow)};
  lanNet::Decoder decoder{kKey, FixedClock(kNow)};
  RecordingSender sender;
};

// Reads the 8-byte integer that starts at offset. The header holds the kind at 0, the stamp at 1
// and the body length at 25; the body starts at 33.
int64_t At(const Bytes& bytes, size_t offset) {
  return common::BytesToInt64(std::span<const uint8_t, 8>(bytes.data() + offset, 8));
}

// A worked layout. The title is 10 UTF-8 bytes (6 for the two characters, 4 for ".txt"), so the
// total is 89 + 10 = 99. The id sits at 33..40 and the extension in a 32-byte zero-padded field at
// 41..72 (4 bytes of ".txt", then 28 zeros). Size follows at 73, the expire time at 81 and the
// title at 89. The length field holds the title size, and the share's ip never goes on the wire.
TEST_F(SendersTest, NewShareBodyLayout) {
  common::Share share = MakeShare(0x0102'0304'0506'0708, "名字.txt", ".txt", 4096, "ignored");
  share.ExpireTime = kNow + 60;
  ASSERT_FALSE(lanNet::SendNewShare(encoder, sender, share));
  ASSERT_EQ(sender.sent.size(), 1u);
  const Bytes& d = sender.sent[0];
  const std::string title = "名字.txt";
  ASSERT_EQ(d.size(), 89 + title.size());
  EXPECT_EQ(d[0], 3);
  EXPECT_EQ(At(d, 1), kNow);
  EXPECT_EQ(At(d, 25), static_cast<int64_t>(title.size()));
  EXPECT_EQ(At(d, 33), 0x0102'0304'0506'0708);
  EXPECT_EQ(std::string(d.begin() + 41, d.begin() + 45), ".txt");
  EXPECT_TRUE(std::all_of(d.begin() + 45, d.begin() + 73, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(At(d, 73), 4096);
  EXPECT_EQ(At(d, 81), kNow + 60);
  EXPECT_EQ(std::string(d.begin() + 89, d.end()), title);
  EXPECT_TRUE(decoder.Decode(d).ok());
}

// Kinds 1, 2, 4 and 5 are checked here, with kind 3 covered by the test above. The length field
// equals the body size: 0 for join and leave, 8 for the id and 3 for "Ann". Id -2 checks that a
// negative value round-trips through Int64ToBytes.
TEST_F(SendersTest, EachKindCarriesItsBody) {
  struct Case {
    const char* name;
    std::function<base::Error()> send;
    uint8_t kind;
    int64_t length;
    Bytes body;
  };
  const auto id = common::Int64ToBytes(-2);
  const std::vector<Case> cases = {
      {"join", [&] { return lanNet::SendJoinGroup(encoder, sender); }, 1, 0, {}},
      {"leave", [&] { return lanNet::SendLeaveGroup(encoder, sender); }, 2, 0, {}},
      {"withdraw", [&] { return lanNet::SendDelShare(encoder, sender, -2); }, 4, 8,
       Bytes(id.begin(), id.end())},
      {"rename", [&] { return lanNet::SendEditHostName(encoder, sender, "Ann"); }, 5, 3,
       Bytes{'A', 'n', 'n'}},
  };
  for (const auto& [name, send, kind, length, body] : cases) {
    sender.sent.clear();
    ASSERT_FALSE(send()) << name;
    ASSERT_EQ(sender.sent.size(), 1u) << name;
    const Bytes& d = sender.sent[0];
    ASSERT_EQ(d.size(), lanNet::kHeaderSize + body.size()) << name;
    EXPECT_EQ(d[0], kind) << name;
    EXPECT_EQ(At(d, 25), length) << name;
    EXPECT_EQ(Bytes(d.begin() + 33, d.end()), body) << name;
    EXPECT_TRUE(decoder.Decode(d).ok()) << name;
  }
}

// 1440 bytes of text is refused and 1439 is accepted, for a rename and a share title alike. A
// refused datagram never reaches the sender.
TEST_F(SendersTest, OverLongTextSendsNothing) {
  const std::string longText(1440, 'a');
  const std::string limitText(1439, 'a');
  EXPECT_EQ(lanNet::SendEditHostName(encoder, sender, longText).text(), "数据包内容超过限制");
  EXPECT_EQ(lanNet::SendNewShare(encoder, sender, MakeShare(1, longText, "", 1, "")).text(),
            "数据包内容超过限制");
  EXPECT_THAT(sender.sent, IsEmpty());
  EXPECT_FALSE(lanNet::SendEditHostName(encoder, sender, limitText));
  EXPECT_EQ(sender.sent.size(), 1u);
}

// The datagram was handed to the sender, and its error comes back to the caller unchanged.
TEST_F(SendersTest, SendErrorReachesTheCaller) {
  sender.failWith = base::Error("sendto: Network is unreachable");
  EXPECT_EQ(lanNet::SendDelShare(encoder, sender, 5).text(), "sendto: Network is unreachable");
  EXPECT_EQ(sender.sent.size(), 1u);
}

// ---- host synchronisation over HTTP, against a server on 127.0.0.1 ----

constexpr char kLoopback[] = "127.0.0.1";

// The peer's side of "/share/sync": answers with a scripted status and body, records the request.
class SyncServer {
 public:
  // The route records the body and two signing headers under the lock, then replies with the
  // scripted status and body. The port is read only after Start has bound the server.
  SyncServer() {
    server_.Route("POST", "/share/sync", [this](const http::Request& req, http::Response& res) {
      std::lock_guard lock(mutex_);
      ++requests_;
      body_ = req.body;
      sign_ = std::string(req.Header("sign"));
      clientTime_ = std::string(req.Header("kivra-client-time"));
      res.status = status_;
      res.SetContent(reply_, "application/json");
    });
    EXPECT_FALSE(server_.Start());
    port_ = server_.port();
  }
  void Reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    reply_ = std::move(body);
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string body() {
    std::lock_guard lock(mutex_);
    return body_;
  }
  std::pair<std::string, std::string> signing() {
    std::lock_guard lock(mutex_);
    return {sign_, clientTime_};
  }

 private:
  http::Server server_{velmo_test::LoopbackServerOptions()};
  int port_ = 0;
  std::mutex mutex_;  // guards everything below
  int status_ = 200;
  std::string reply_;
  int requests_ = 0;
  std::string body_, sign_, clientTime_;
};

std::string PeerReply(int code, const std::string& msg) {
  common::JsonShareList list;
  list.Code = code;
  list.Msg = msg;
  list.Data.Nick = "dave";
  list.Data.Ip = "10.9.9.9";  // the record names another address than the one called
  list.Data.Share = {MakeShare(5, "p.zip", ".zip", 50, "10.9.9.9"),
                     MakeShare(6, "q.zip", ".zip", 60, "10.9.9.9")};
  return common::ToJsonText(list);
}

class HttpHostSyncTest : public UnPacketTest {
 protected:
  // The signer returns fixed headers, so the server can check they are passed through. The total
  // timeout is shortened only in the test with a peer that never answers.
  lanNet::HttpHostSync Sync(uint16_t port,
                            std::chrono::milliseconds total = lanNet::kSyncTotalTimeout) {
    lanNet::HttpHostSync::Options options;
    options.port = port;
    options.totalTimeout = total;
    return lanNet::HttpHostSync(
        state,
        [] {
          return std::map<std::string, std::string>{{"sign", "s1"}, {"kivra-client-time", "42"}};
        },
        options);
  }
  SyncServer server;
};

TEST_F(HttpHostSyncTest, SuccessStoresTheAnswerUnderTheCalledAddress) {
  server.Reply(200, PeerReply(0, ""));
  velmo_test::RecordingHosts hosts;
  state.SetHostListener(&hosts);
  auto sync = Sync(server.port());
  auto result = sync.SyncNewHost(kLoopback);
  state.SetHostListener(nullptr);
  ASSERT_TRUE(result.ok()) << result.error().text();
  // The host answered: whoever waits for it hears so, under the address called.
  EXPECT_EQ(hosts.Heard(), std::vector<std::string>{kLoopback});
  EXPECT_EQ(result.value(),
            (lanNet::HostSummary{{"ip", kLoopback}, {"nick", "dave"}, {"shareCount", "2"}}));

  // The peer got this host's own record with the local paths emptied (the key stays), and
  // the signing headers.
  common::HostData own = Host(kOwnIp);
  ASSERT_EQ(own.Share.size(), 1u);
  EXPECT_EQ(own.Share[0].LocalPath, "/home/me/own.txt");  // the registry keeps it
  own.Share[0].LocalPath.clear();
  EXPECT_EQ(server.body(), common::ToJsonText(own));
  EXPECT_THAT(server.body(), ::testing::HasSubstr("\"localPath\":\"\""));
  EXPECT_EQ(server.signing(), std::make_pair(std::string("s1"), std::string("42")));

  const auto snapshot = state.hostRegistry.Snapshot();
  ASSERT_EQ(snapshot.count(kLoopback), 1u);
  EXPECT_EQ(snapshot.at(kLoopback).Nick, "dave");
  EXPECT_EQ(snapshot.at(kLoopback).Share.size(), 2u);
  EXPECT_EQ(snapshot.count("10.9.9.9"), 0u);
  // The record and its shares carry the address called, not the one the reply names.
  EXPECT_EQ(snapshot.at(kLoopback).Ip, kLoopback);
  for (const auto& share : snapshot.at(kLoopback).Share) EXPECT_EQ(share.Ip, kLoopback);
}

// Small replies are filed on the client's I/O thread, each one there in turn; a large one is
// parsed and filed elsewhere, so the I/O thread goes on with the other exchanges meanwhile.
TEST_F(HttpHostSyncTest, LargeRepliesAreFiledOffTheIOThread) {
  // filedOn blocks on the promise until the callback runs, returning the filing thread's id and
  // whether the reply was accepted.
  auto sync = Sync(server.port());
  auto filedOn = [&sync](const std::string& ip) {
    std::promise<std::pair<std::thread::id, bool>> filed;
    sync.ExchangeWith(ip, [&filed](base::Result<lanNet::HostSummary> summary) {
      filed.set_value({std::this_thread::get_id(), summary.ok()});
    });
    return filed.get_future().get();
  };
  server.Reply(200, PeerReply(0, ""));
  const auto [ioThread, smallFiled] = filedOn(kLoopback);
  ASSERT_TRUE(smallFiled);
  // A second small reply is filed on the same thread as the first, which identifies that thread as
  // the client's I/O thread.
  EXPECT_EQ(filedOn(kLoopback).first, ioThread) << "one I/O thread files every small reply";

  common::JsonShareList large;
  large.Data.Nick = "large";
  // 300 shares with titles over 5000 bytes each put the reply well beyond kFiledInlineBytes.
  for (int id = 1; id <= 300; ++id)
    large.Data.Share.push_back(MakeShare(id, std::string(5000, 't') + ".bin", ".bin", 1, ""));
  const std::string text = common::ToJsonText(large);
  ASSERT_GT(text.size(), lanNet::kFiledInlineBytes);
  server.Reply(200, text);
  const auto [filer, largeFiled] = filedOn(kLoopback);
  EXPECT_TRUE(largeFiled);
  EXPECT_NE(filer, ioThread);
  EXPECT_EQ(state.hostRegistry.Snapshot().at(kLoopback).Share.size(), 300u);
  // Once the reply has been filed, no bytes of it remain held.
  EXPECT_EQ(sync.HeldReplyBytes(), 0u);
}

TEST_F(HttpHostSyncTest, OwnAddressesAreRefusedBeforeAnythingIsSent) {
  // As start-up fills it: the adapters' addresses and the loopback block.
  state.SetOwnAddresses(common::OwnAddresses({kOtherLocalIp}, /*loopback=*/true));
  auto own = Sync(server.port());
  for (const char* ip : {"127.0.0.1", "127.8.9.10", "0.0.0.0", kOwnIp, kOtherLocalIp}) {
    auto result = own.SyncNewHost(ip);
    EXPECT_EQ(result.error().text(), lanNet::kOwnAddressError) << ip;
  }
  EXPECT_EQ(server.requests(), 0);
  // Nothing was added: the registry still holds only this host and bob.
  EXPECT_EQ(state.hostRegistry.Snapshot().size(), 2u);
  EXPECT_FALSE(state.IsOwnAddress("192.0.2.1"));  // documentation range
  EXPECT_FALSE(state.IsOwnAddress("not an address"));
}

TEST_F(HttpHostSyncTest, HostileRepliesAreRefusedWithoutHoldingThem) {
  // An unterminated run of 100000 '[' must be refused by the nesting bound before the end of
  // input.
  const std::string deep = R"({"code":0,"data":{"share":)" + std::string(100'000, '[');
  std::string manyEmpty = R"({"code":0,"data":{"nick":"x","share":[)";
  for (int i = 0; i < 300'000; ++i) manyEmpty += "{},";
  manyEmpty += "{}]}}";
  std::string tooMany = R"({"code":0,"data":{"nick":"x","share":[)";
  // The loop adds kMaxSharesPerHost + 1 entries and the closing one makes + 2, beyond what a host
  // may list.
  for (size_t i = 0; i <= common::kMaxSharesPerHost; ++i)
    tooMany += R"({"shareId":)" + std::to_string(i + 1) + "},";
  tooMany += R"({"shareId":0}]}})";
  const std::string longNick =
      R"({"code":0,"data":{"nick":")" + std::string(common::kMaxNickBytes + 1, 'n') + R"("}})";
  const std::string hugeToken =
      R"({"code":0,"data":{"nick":")" + std::string(common::kMaxJsonTokenBytes + 1, 'n') + R"("}})";
  struct Case {
    const char* name;
    std::string body;
    size_t limit;
    std::string error;  // a part of the error text
  };
  // The error only has to contain the given text. The last case lowers maxReplyBytes to 1024,
  // below a reply carrying a 4096-byte message.
  const std::vector<Case> cases = {
      {"nested deeper than the bound", deep, common::kMaxSyncBodyBytes, "nested deeper"},
      {"more values than the bound", manyEmpty, common::kMaxSyncBodyBytes, "values"},
      {"more shares than a host may list", tooMany, common::kMaxSyncBodyBytes, "shares"},
      {"nick longer than the bound", longNick, common::kMaxSyncBodyBytes, "nick"},
      {"one token longer than the bound", hugeToken, common::kMaxSyncBodyBytes, "longer than"},
      {"reply longer than the limit", PeerReply(0, std::string(4096, 'm')), 1024,
       std::string(http::kReplyTooLarge)},
  };
  for (const auto& [name, body, limit, error] : cases) {
    server.Reply(200, body);
    const std::string before = RegistryJson();
    lanNet::HttpHostSync::Options options;
    options.port = server.port();
    options.maxReplyBytes = limit;
    // A null signer is accepted; these cases test only the reply checks.
    lanNet::HttpHostSync sync(state, nullptr, options);
    auto result = sync.SyncNewHost(kLoopback);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(sync.HeldReplyBytes(), 0u) << name;  // let go with the exchange
    EXPECT_NE(result.error().text().find(error), std::string::npos)
        << name << ": " << result.error().text();
    EXPECT_EQ(RegistryJson(), before) << name;
  }
}

// The reply replaces the earlier entry as a whole: its nick, and its two shares in place of the
// old one.
TEST_F(HttpHostSyncTest, ReplacesAnEarlierEntry) {
  AddHost(kLoopback, "old", {MakeShare(1, "a", "", 1, kLoopback)});
  server.Reply(200, PeerReply(0, ""));
  ASSERT_TRUE(Sync(server.port()).SyncNewHost(kLoopback).ok());
  EXPECT_EQ(Host(kLoopback).Nick, "dave");
  EXPECT_EQ(Host(kLoopback).Share.size(), 2u);
}

TEST_F(HttpHostSyncTest, FailuresStoreNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // exact text; empty: any non-empty text
  };
  // Only the first two cases give an exact text, the second with the called address inside it. For
  // malformed replies, any non-empty error will do.
  const std::vector<Case> cases = {
      {"refused signature", 401, "", "服务器错误状态码为401 Unauthorized"},
      {"peer reports a failure", 200, PeerReply(1, "没有权限"),
       "共享主机127.0.0.1返回错误信息：没有权限"},
      {"not JSON", 200, "<html>", ""},
      {"wrong field type", 200, R"({"code":0,"data":{"share":"x"}})", ""},
  };
  velmo_test::RecordingHosts hosts;
  state.SetHostListener(&hosts);
  for (const auto& [name, status, body, error] : cases) {
    server.Reply(status, body);
    const std::string before = RegistryJson();
    auto result = Sync(server.port()).SyncNewHost(kLoopback);
    ASSERT_FALSE(result.ok()) << name;
    if (error.empty()) {
      EXPECT_FALSE(result.error().text().empty()) << name;
    } else {
      EXPECT_EQ(result.error().text(), error) << name;
    }
    EXPECT_EQ(RegistryJson(), before) << name;
  }
  state.SetHostListener(nullptr);
  // The listener is checked after all cases: a host that failed to answer properly is never
  // reported as heard.
  EXPECT_TRUE(hosts.Heard().empty());  // a host that did not answer properly was not heard
}

// Without this host's own record there is nothing to send, so the sync fails before making any
// request.
TEST_F(HttpHostSyncTest, WithoutOwnRecordNothingIsSent) {
  state.hostRegistry.DelHost(kOwnIp);
  auto result = Sync(server.port()).SyncNewHost(kLoopback);
  EXPECT_EQ(result.error().text(), lanNet::kNoOwnHostError);
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(HttpHostSyncTest, PeerThatNeverAnswersFailsAfterTheTimeLimit) {
  // A listening socket that is never accepted from: the connection is made, no reply comes.
  boost::asio::io_context io;
  // The socket is bound and listening but never accepts, so the client connects yet gets no reply.
  // Only the 200 ms total limit ends the exchange.
  const boost::asio::ip::tcp::acceptor silent(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));

  const std::string before = RegistryJson();
  auto result =
      Sync(silent.local_endpoint().port(), std::chrono::milliseconds(200)).SyncNewHost(kLoopback);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().text().empty());
  EXPECT_EQ(RegistryJson(), before);
}

// Runs the handler against the real HTTP sync: one join makes one request, files "dave" under the
// called address, and raises HostJoinGroup with the summary.
TEST_F(HttpHostSyncTest, JoinPacketRunsTheExchangeAndAnnouncesTheHost) {
  server.Reply(200, PeerReply(0, ""));
  auto sync = Sync(server.port());
  lanNet::MessageHandler viaHttp{state, lanNet::Decoder(kKey, FixedClock(kNow)), sync};
  viaHttp.unPacket(kLoopback, Must(encoder.JoinGroup()));
  viaHttp.WaitIdle();
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(Host(kLoopback).Nick, "dave");
  const auto recorded = events.Events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "HostJoinGroup");
  EXPECT_EQ(recorded[0].payload.dump(), R"({"ip":"127.0.0.1","nick":"dave","shareCount":"2"})");
}

// A 500 reply is logged with the status code and reason after the fixed prefix, and neither an
// event nor a registry change follows.
TEST_F(HttpHostSyncTest, JoinFromAPeerWhoseServiceIsDownIsLogged) {
  server.Reply(500, "");
  auto sync = Sync(server.port());
  lanNet::MessageHandler viaHttp{state, lanNet::Decoder(kKey, FixedClock(kNow)), sync};
  const std::string before = RegistryJson();
  viaHttp.unPacket(kLoopback, Must(encoder.JoinGroup()));
  viaHttp.WaitIdle();
  EXPECT_THAT(log->Messages(),
              ElementsAre("同步数据错误服务器错误状态码为500 Internal Server Error"));
  EXPECT_THAT(EventNames(), IsEmpty());
  EXPECT_EQ(RegistryJson(), before);
}

}  // namespace
