#include "platform/ntp.h"

#include <array>
#include <chrono>
#include <tuple>

#include <gtest/gtest.h>

#include "fake_ntp.h"
#include "under_wine.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using velmo_test::FakeNtpServer;

system_clock::time_point At(std::chrono::nanoseconds sinceEpoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(sinceEpoch));
}

// A stopped clock shared by client and server: then T1 = T4 and T2 = T3 = T1 + offset, so the
// measured offset is exactly the configured one and no rounding at a second boundary can
// change the outcome.
auto Stopped(system_clock::time_point at) {
  return [at] { return at; };
}

platform::NtpOptions Client(uint16_t port, system_clock::time_point at,
                            std::chrono::milliseconds timeout = 2000ms) {
  platform::NtpOptions options;
  options.port = port;
  options.timeout = timeout;
  options.now = Stopped(at);
  return options;
}

TEST(NtpTimestamp, ConvertsBetweenUnixAndNtpEpochs) {
  const auto now = system_clock::now();
  const std::array cases = {
      std::tuple{At(0s), uint64_t{2208988800} << 32},
      std::tuple{At(1500ms), (uint64_t{2208988801} << 32) | 0x80000000u},
      // 2036-02-07T06:28:16Z: the 32-bit seconds field wraps to 0 (era 1).
      std::tuple{At(2085978496s), uint64_t{0}},
  };
  for (const auto& [time, wire] : cases) {
    EXPECT_EQ(platform::ToNtpTimestamp(time), wire);
    EXPECT_EQ(platform::FromNtpTimestamp(wire, time + 1000h), time);
  }
  // Every nanosecond value survives the trip, including just below a whole second.
  for (auto time : {At(1'700'000'000'999'999'999ns), At(1'700'000'000'000'000'001ns), now})
    EXPECT_EQ(platform::FromNtpTimestamp(platform::ToNtpTimestamp(time), time), time);
}

TEST(NtpQuery, MeasuresTheServersOffsetAndSendsAVersion4ClientRequest) {
  const auto local = At(1'765'000'000'250'000'000ns);
  FakeNtpServer server(
      {.offset = -90s, .reply = FakeNtpServer::Reply::kGood, .now = Stopped(local)});
  auto answer = platform::QueryNtp("127.0.0.1", Client(server.port(), local));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer.value().offset, -90s);
  EXPECT_EQ(answer.value().local, local);
  EXPECT_EQ(answer.value().time(), local - 90s);
  EXPECT_EQ(server.lastRequestFirstByte(), 0x23);  // leap 0, version 4, mode 3
}

TEST(NtpQuery, LooksUpHostNames) {
  const auto local = At(1'765'000'000s);
  FakeNtpServer server({.offset = 5s, .reply = FakeNtpServer::Reply::kGood, .now = Stopped(local)});
  auto answer = platform::QueryNtp("localhost", Client(server.port(), local));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer.value().offset, 5s);
}

TEST(NtpQuery, RejectsRepliesThatCannotBeTrusted) {
  using Reply = FakeNtpServer::Reply;
  const std::array cases = {Reply::kClientMode,     Reply::kVersion2,    Reply::kKissOfDeath,
                            Reply::kUnsynchronised, Reply::kWrongOrigin, Reply::kShort,
                            Reply::kNoTimestamps};
  const auto local = At(1'765'000'000s);
  for (Reply reply : cases) {
    FakeNtpServer server({.offset = 100s, .reply = reply, .now = Stopped(local)});
    const auto options = Client(server.port(), local, 300ms);
    auto answer = platform::QueryNtp("127.0.0.1", options);
    EXPECT_FALSE(answer.ok()) << static_cast<int>(reply);
    EXPECT_EQ(platform::ClockCheck("127.0.0.1", options), "0") << static_cast<int>(reply);
    EXPECT_GE(server.requests(), 1) << static_cast<int>(reply);
  }
}

TEST(ClockCheck, FlagsMoreThanThirtyWholeSecondsEitherWay) {
  // Local clocks on a whole second and just before one: the comparison is of whole seconds.
  const std::array locals = {At(1'765'000'000s), At(1'765'000'000'999'999'999ns),
                             At(1'765'000'000'500'000'000ns)};
  const std::array cases = {
      std::pair{31s, "1"},  std::pair{30s, "0"}, std::pair{-31s, "1"},
      std::pair{-30s, "0"}, std::pair{0s, "0"},  std::pair{3600s, "1"},
  };
  for (const auto local : locals) {
    for (const auto& [offset, expected] : cases) {
      FakeNtpServer server(
          {.offset = offset, .reply = FakeNtpServer::Reply::kGood, .now = Stopped(local)});
      EXPECT_EQ(platform::ClockCheck("127.0.0.1", Client(server.port(), local)), expected)
          << "offset " << offset.count() << " s, local " << local.time_since_epoch().count();
    }
  }
}

TEST(ClockCheck, WorksOnTheRealClock) {
  // Far from the 30-second boundary, so the few microseconds of the round trip cannot matter.
  for (const auto& [offset, expected] : {std::pair{0s, "0"}, std::pair{-3600s, "1"}}) {
    FakeNtpServer server({.offset = offset, .reply = FakeNtpServer::Reply::kGood, .now = {}});
    platform::NtpOptions options;
    options.port = server.port();
    EXPECT_EQ(platform::ClockCheck("127.0.0.1", options), expected);
  }
}

TEST(ClockCheck, UnreachableServerGivesZero) {
  const auto local = At(1'765'000'000s);
  FakeNtpServer silent(
      {.offset = 3600s, .reply = FakeNtpServer::Reply::kSilent, .now = Stopped(local)});
  const auto options = Client(silent.port(), local, 300ms);
  auto answer = platform::QueryNtp("127.0.0.1", options);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().text().find("no reply"), std::string::npos) << answer.error().text();
  EXPECT_EQ(platform::ClockCheck("127.0.0.1", options), "0");

  // A port nobody listens on: the refusal ends the query without waiting for the limit.
  if (velmo_test::UnderWine())
    GTEST_SKIP() << "Wine gives a UDP socket no word of the port's refusal (ICMP unreachable)";
  uint16_t closedPort = 0;
  {
    velmo_test::LoopbackUdp probe;
    closedPort = probe.port();
  }
  auto refused = platform::QueryNtp("127.0.0.1", Client(closedPort, local, 300ms));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("refused"), std::string::npos) << refused.error().text();
}

}  // namespace
