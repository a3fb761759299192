// The HTTP client against servers on 127.0.0.1: the server core for real replies, and bare
// listening sockets for peers that never accept or accept and never answer.
#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "loopback_http.h"
#include "platform/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Long enough never to be the deadline a case is about.
constexpr std::chrono::milliseconds kNever = 60s;

// A listening socket on 127.0.0.1 that nobody accepts from. With `fillBacklog` its accept
// queue is filled first, so the kernel drops further connection attempts and a connect waits,
// as with an address nobody answers; without it connections complete and then hear nothing.
class SilentListener {
 public:
  explicit SilentListener(bool fillBacklog) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // length is the size passed to bind and is overwritten by getsockname with the size it wrote.
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    // A backlog of 16 leaves the mute listener room to complete each test's connections without
    // ever calling accept.
    EXPECT_EQ(::listen(listener_.get(), fillBacklog ? 0 : 16), 0);
    // The address was bound with port 0, so the kernel picked a free port; getsockname reads back
    // which one.
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    // port_ must be set before the fillers below connect, since ConnectWithoutWaiting dials port_.
    port_ = ntohs(address.sin_port);
    // A backlog of 0 holds one finished connection; a second one may still complete. Past
    // them, handshakes are dropped.
    if (fillBacklog)
      for (int i = 0; i < 2; ++i) fillers_.push_back(ConnectWithoutWaiting());
  }
  uint16_t port() const { return port_; }
  int fd() const { return listener_.get(); }

 private:
  // Starts a nonblocking connect and returns without waiting for the handshake, so connect's
  // result is left unchecked. The returned socket is kept in fillers_, so its connection keeps its
  // place in the accept queue.
  platform::UniqueFd ConnectWithoutWaiting() const {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }

  platform::UniqueFd listener_;
  // These connections live as long as the listener, so the queue stays full for every connect made
  // during a test.
  std::vector<platform::UniqueFd> fillers_;
  uint16_t port_ = 0;
};

http::ClientRequest Get(uint16_t port, std::string target) {
  http::ClientRequest request;
  request.address = "127.0.0.1";
  request.port = port;
  request.target = std::move(target);
  return request;
}

// Sets only the three deadlines, and maxBodyBytes keeps its default. connect bounds the handshake,
// total the whole exchange, and progress the longest stretch without data, as the failure cases
// show by using each one alone.
http::ClientLimits Limits(std::chrono::milliseconds connect, std::chrono::milliseconds total,
                          std::chrono::milliseconds progress) {
  http::ClientLimits limits;
  limits.connect = connect;
  limits.total = total;
  limits.progress = progress;
  return limits;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // /echo reflects the method, target, body and X-Token header, so a test can see what reached the
  // server. /big sends 200,000 bytes, which is more than one read and twice the 100,000-byte limit
  // used below.
  void SetUp() override {
    server_.Route("POST", "/echo", [](const http::Request& request, http::Response& response) {
      response.status = 201;
      response.AddHeader("X-Seen-Token", std::string(request.Header("X-Token")));
      response.SetContent(request.method + " " + request.target + " " + request.body, "text/plain");
    });
    server_.Route("GET", "/big", [](const http::Request&, http::Response& response) {
      response.SetContent(std::string(200'000, 'b'), "application/octet-stream");
    });
    // Start's result converts to false when the server came up; any other result stops the fixture
    // before a test runs.
    ASSERT_FALSE(server_.Start());
  }

  http::Server server_{velmo_test::LoopbackServerOptions()};
  http::Client client_;
};

TEST_F(HttpClientTest, SendsTheRequestAndDeliversTheWholeReply) {
  http::ClientRequest request = Get(server_.port(), "/echo?x=1");
  request.method = "POST";
  request.headers = {{"X-Token", "t-42"}};
  request.body = "hello";
  // Fetch with default limits ({}) blocks until the reply is complete or the exchange has failed.
  const base::Result<http::ClientReply> reply = client_.Fetch(request, {});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply.value().status, 201);
  // The handler added X-Seen-Token but the lookup uses lower case, so Header matches names without
  // regard to case.
  EXPECT_EQ(reply.value().Header("x-seen-token"), "t-42");
  // The route matched on /echo, yet the handler saw /echo?x=1: the query string stays part of the
  // target.
  EXPECT_EQ(reply.value().body, "POST /echo?x=1 hello");

  // A status other than 200 is a reply like any other; the caller judges it.
  const base::Result<http::ClientReply> missing = client_.Fetch(Get(server_.port(), "/nope"), {});
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_EQ(missing.value().status, 404);
}

TEST(HttpClientHead, ReplyEndsWithItsHeaderWhateverLengthItAnnounces) {
  // The server sends only this header, which announces 1000 body bytes that never come.
  velmo_test::OneReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  http::Client client;
  http::ClientRequest request = Get(server.port(), "/file");
  request.method = "HEAD";
  // Waiting for the announced body would end at the no-progress deadline instead.
  const base::Result<http::ClientReply> reply =
      client.Fetch(request, Limits(kNever, kNever, kNever));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply.value().Header("Content-Length"), "1000");
  EXPECT_TRUE(reply.value().body.empty());
}

TEST_F(HttpClientTest, FailuresCarryTheirKind) {
  // blackHole's full queue keeps a connect waiting, while mute completes connections and then
  // never sends a byte.
  const SilentListener blackHole(/*fillBacklog=*/true);
  const SilentListener mute(/*fillBacklog=*/false);
  http::ClientLimits small;
  // Half the size of the /big body, so that reply must fail as too large.
  small.maxBodyBytes = 100'000;
  struct Case {
    const char* name;
    http::ClientRequest request;
    http::ClientLimits limits;
    http::ClientFailure failure;
  };
  const std::vector<Case> cases = {
      {"connect to an address nobody answers", Get(blackHole.port(), "/"),
       Limits(200ms, kNever, kNever), http::ClientFailure::kTimedOut},
      {"the whole exchange with one that never answers", Get(mute.port(), "/"),
       Limits(kNever, 300ms, kNever), http::ClientFailure::kTimedOut},
      {"no progress from one that never answers", Get(mute.port(), "/"),
       Limits(kNever, kNever, 300ms), http::ClientFailure::kTimedOut},
      {"body over the limit", Get(server_.port(), "/big"), small, http::ClientFailure::kTooLarge},
      {"a name instead of an address",
       [] {
         // The port plays no part here: the address must be numeric, and a host name is reported
         // as kBadRequest.
         http::ClientRequest request = Get(80, "/");
         request.address = "localhost";
         return request;
       }(),
       {},
       http::ClientFailure::kBadRequest},
  };
  for (const auto& [name, request, limits, failure] : cases) {
    const base::Result<http::ClientReply> reply = client_.Fetch(request, limits);
    ASSERT_FALSE(reply.ok()) << name;
    // A failed Result still carries a ClientReply, and its failure field tells which kind of
    // failure ended the exchange.
    EXPECT_EQ(reply.value().failure, failure) << name << ": " << reply.error().text();
  }
  // Nobody answering in time is what callers that retry look for.
  EXPECT_EQ(client_.Fetch(cases[0].request, cases[0].limits).error().kind(),
            base::ErrorKind::kUnavailable);
}

TEST_F(HttpClientTest, RefusedConnectionIsUnavailable) {
  uint16_t closedPort = 0;
  {
    // The listener closes when this block ends, so nothing listens on its port and a connect there
    // is refused.
    const SilentListener gone(/*fillBacklog=*/false);
    closedPort = gone.port();
  }
  const base::Result<http::ClientReply> reply = client_.Fetch(Get(closedPort, "/"), {});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.value().failure, http::ClientFailure::kUnreachable) << reply.error().text();
  EXPECT_EQ(reply.error().kind(), base::ErrorKind::kUnavailable);
}

// Records what a sink is handed; refuses a status other than 200 when asked to.
class RecordingSink : public http::BodySink {
 public:
  explicit RecordingSink(bool only200) : only200_(only200) {}
  // Begin sees the reply header before any body. An error returned here ends the exchange with
  // kRefused, and the caller gets this error's own kind. The sink may be called while the test
  // reads its results, so every member is read and written under mutex_.
  base::Error Begin(const http::ClientReply& header) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(header.status);
    if (only200_ && header.status != 200)
      return base::Error(base::ErrorKind::kNotFound, "wrong status");
    return {};
  }
  // Write gets each piece of the body in turn, and the count lets a test see that the body arrived
  // in more than one piece.
  base::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    received_.append(bytes);
    ++pieces_;
    return {};
  }
  std::vector<int> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int pieces() {
    std::lock_guard lock(mutex_);
    return pieces_;
  }

 private:
  const bool only200_;
  std::mutex mutex_;  // guards the members below
  std::vector<int> statuses_;
  std::string received_;
  int pieces_ = 0;
};

// Turns the asynchronous Send into a blocking call: the handler fills a promise and the caller
// waits on its future. The handler captures outcome by reference, which holds only because
// ready.get() keeps this frame alive until the handler has run.
base::Result<http::ClientReply> SendTo(http::Client& client, http::ClientRequest request,
                                       http::ClientLimits limits,
                                       std::shared_ptr<http::BodySink> sink) {
  std::promise<base::Result<http::ClientReply>> outcome;
  auto ready = outcome.get_future();
  client.Send(
      std::move(request), limits,
      [&outcome](base::Result<http::ClientReply> result) { outcome.set_value(std::move(result)); },
      std::move(sink));
  return ready.get();
}

TEST_F(HttpClientTest, SinkTakesTheBodyPieceByPieceAndMayRefuseTheHeader) {
  auto sink = std::make_shared<RecordingSink>(/*only200=*/true);
  http::ClientLimits unlimited;
  unlimited.maxBodyBytes = 0;  // the sink's own bound
  const auto reply = SendTo(client_, Get(server_.port(), "/big"), unlimited, sink);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply.value().status, 200);
  // With a sink the body goes to the sink, and the reply's own body stays empty.
  EXPECT_TRUE(reply.value().body.empty());
  EXPECT_EQ(sink->received(), std::string(200'000, 'b'));
  EXPECT_GT(sink->pieces(), 1);  // larger than one read: handed over as it came

  auto refusing = std::make_shared<RecordingSink>(/*only200=*/true);
  // /nope has no route, so the server answers 404, which this sink refuses.
  const auto refused = SendTo(client_, Get(server_.port(), "/nope"), {}, refusing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.value().failure, http::ClientFailure::kRefused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kNotFound);  // the sink's own
  EXPECT_THAT(refusing->statuses(), ElementsAre(404));
  // Refusing at Begin means no body bytes are ever written to the sink.
  EXPECT_EQ(refusing->received(), "");
}

// Lends rooms of `room` bytes: what the client reads goes straight into them.
class LendingSink : public http::BodySink {
 public:
  explicit LendingSink(size_t room) : room_(room) {}
  base::Error Begin(const http::ClientReply&) override { return {}; }
  base::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    received_.append(bytes);
    ++writes_;
    return {};
  }
  // The client reads straight into this span and then reports the count through Filled. The same
  // room is lent every time, so Filled copies the bytes out before the next read can overwrite
  // them.
  std::span<char> Space() override { return {room_.data(), room_.size()}; }
  base::Error Filled(size_t bytes) override {
    std::lock_guard lock(mutex_);
    received_.append(room_.data(), bytes);
    ++fills_;
    return {};
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int fills() {
    std::lock_guard lock(mutex_);
    return fills_;
  }

 private:
  std::vector<char> room_;
  std::mutex mutex_;  // guards the members below
  std::string received_;
  // Counts the bytes handed over through Write instead of read into the room.
  int writes_ = 0;
  int fills_ = 0;
};

TEST_F(HttpClientTest, ALendingSinkGetsTheBodyInItsOwnMemoryAndItsFailuresStillCount) {
  http::ClientLimits unlimited;
  unlimited.maxBodyBytes = 0;
  auto whole = std::make_shared<LendingSink>(7'000);
  const auto reply = SendTo(client_, Get(server_.port(), "/big"), unlimited, whole);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(whole->received(), std::string(200'000, 'b'));
  // 200,000 / 7,000 / 2 is 28 / 2 = 14 in integer division, so at least half the reads a
  // 7,000-byte room would need must have gone through Filled; the rest may have come through
  // Write.
  EXPECT_GE(whole->fills(), 200'000 / 7'000 / 2);  // the rest of the body came into its rooms

  // A body that takes far longer than the no-progress deadline but never pauses that long.
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n";
  const std::string body(300, 't');
  // The 60ms here is below the 300ms progress limit passed to SendTo, so the exchange must keep
  // going for as long as the body trickles.
  velmo_test::OneReplyServer trickling(header + body, /*holdOpen=*/false, header.size(), 60ms);
  auto slow = std::make_shared<LendingSink>(1'000);
  const auto slowReply =
      SendTo(client_, Get(trickling.port(), "/"), Limits(kNever, kNever, 300ms), slow);
  ASSERT_TRUE(slowReply.ok()) << slowReply.error().text();
  EXPECT_EQ(slow->received(), body);

  struct Case {
    const char* name;
    bool holdOpen;
    http::ClientFailure failure;
  };
  // With holdOpen the peer keeps the connection up after sending 5 of the 1000 announced bytes, so
  // only the progress deadline can end it. Without holdOpen the peer closes, which counts as
  // kUnreachable.
  for (const auto& [name, holdOpen, failure] :
       {Case{"the sender goes silent", true, http::ClientFailure::kTimedOut},
        Case{"the sender closes early", false, http::ClientFailure::kUnreachable}}) {
    velmo_test::OneReplyServer peer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst",
                                    holdOpen);
    auto sink = std::make_shared<LendingSink>(100);
    const auto cut = SendTo(client_, Get(peer.port(), "/"), Limits(kNever, kNever, 300ms), sink);
    ASSERT_FALSE(cut.ok()) << name;
    EXPECT_EQ(cut.value().failure, failure) << name << ": " << cut.error().text();
    // Bytes that arrived before the failure still reached the sink.
    EXPECT_EQ(sink->received(), "first") << name;
  }
}

TEST(HttpClientStop, EndsWaitingExchangesAndLaterOnesAtOnce) {
  const SilentListener blackHole(/*fillBacklog=*/true);
  const SilentListener mute(/*fillBacklog=*/false);
  http::Client client;
  std::mutex mutex;
  std::vector<http::ClientFailure> failures;
  const auto record = [&](base::Result<http::ClientReply> reply) {
    std::lock_guard lock(mutex);
    failures.push_back(reply.value().failure);
  };
  // One exchange waits on a connect to blackHole and the other waits for a reply from mute. Every
  // limit is kNever, so neither can end by itself.
  client.Send(Get(blackHole.port(), "/"), Limits(kNever, kNever, kNever), record);
  client.Send(Get(mute.port(), "/"), Limits(kNever, kNever, kNever), record);
  client.Stop();  // returns once both handlers have run
  {
    std::lock_guard lock(mutex);
    EXPECT_THAT(failures,
                ElementsAre(http::ClientFailure::kStopped, http::ClientFailure::kStopped));
  }

  // After Stop a new Fetch fails at once with kStopped, even with default limits and a peer that
  // accepts.
  const base::Result<http::ClientReply> late = client.Fetch(Get(mute.port(), "/"), {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.value().failure, http::ClientFailure::kStopped);
}

// Takes the first piece, then holds the reading until the test lets it go.
class HoldingSink : public http::BodySink {
 public:
  base::Error Begin(const http::ClientReply&) override { return {}; }
  base::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    received_.append(bytes);
    ++pieces_;
    // Only the first piece sets holding_; after Release, later pieces leave it false, so the
    // reading goes on to the end.
    if (!releasedOnce_) holding_ = true;
    return {};
  }
  // While Full returns true the client stops reading, and the progress deadline does not run
  // against it, until Resume is called on the exchange.
  bool Full() override {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    releasedOnce_ = true;
  }
  int pieces() {
    std::lock_guard lock(mutex_);
    return pieces_;
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;  // guards the members below
  bool holding_ = false;
  bool releasedOnce_ = false;
  int pieces_ = 0;
  std::string received_;
};

TEST_F(HttpClientTest, AFullSinkHoldsTheReadingWithoutTheStallDeadlineUntilResumed) {
  auto sink = std::make_shared<HoldingSink>();
  http::ClientLimits limits = Limits(kNever, kNever, 300ms);
  limits.maxBodyBytes = 0;
  std::promise<base::Result<http::ClientReply>> outcome;
  auto ready = outcome.get_future();
  // Send returns a handle, used below to resume and to cancel this one exchange.
  const http::ExchangeHandle exchange = client_.Send(
      Get(server_.port(), "/big"), limits,
      [&outcome](base::Result<http::ClientReply> result) { outcome.set_value(std::move(result)); },
      sink);
  while (sink->pieces() == 0) std::this_thread::sleep_for(10ms);
  // Held for longer than the no-progress deadline: the exchange neither reads nor fails.
  EXPECT_EQ(ready.wait_for(1s), std::future_status::timeout);
  // Still one piece after a full second, more than three times the 300ms progress limit: nothing
  // was read while the sink was full.
  EXPECT_EQ(sink->pieces(), 1);
  EXPECT_LT(sink->received().size(), 200'000u);

  // Release runs before Resume, so Full already reports room when the exchange is resumed.
  sink->Release();
  exchange.Resume();
  const base::Result<http::ClientReply> reply = ready.get();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(sink->received(), std::string(200'000, 'b'));
  exchange.Resume();  // the exchange is over: nothing happens
  // Cancelling an exchange that has already finished is also expected to do nothing.
  exchange.Cancel();
}

TEST(HttpClientCancel, EndsOneWaitingExchangeAndLeavesTheOthers) {
  const SilentListener mute(/*fillBacklog=*/false);
  velmo_test::OneReplyServer answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  http::Client client;
  std::promise<base::Result<http::ClientReply>> cancelled;
  auto cancelledReady = cancelled.get_future();
  const http::ExchangeHandle waiting = client.Send(
      Get(mute.port(), "/"), Limits(kNever, kNever, kNever),
      [&](base::Result<http::ClientReply> reply) { cancelled.set_value(std::move(reply)); });
  // Cancel ends only this exchange, with kStopped; the same client then completes a second
  // exchange normally.
  waiting.Cancel();
  const base::Result<http::ClientReply> reply = cancelledReady.get();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.value().failure, http::ClientFailure::kStopped);

  const base::Result<http::ClientReply> other =
      client.Fetch(Get(answering.port(), "/"), Limits(kNever, kNever, kNever));
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ(other.value().body, "ok");
}

TEST(HttpClientRequest, WhatWouldBreakTheRequestApartIsNeverSent) {
  const SilentListener mute(/*fillBacklog=*/false);
  http::Client client;
  // A line end in a value would end the header early and start another, a space cannot appear in a
  // field name, and NUL is rejected in values.
  const std::array<std::pair<const char*, http::Fields>, 3> cases{{
      {"a value with a line end", {{"Sign", "x\r\nX-Injected: 1"}}},
      {"a name with a space", {{"bad name", "x"}}},
      {"a value with NUL", {{"Sign", std::string("x\0y", 3)}}},
  }};
  for (const auto& [name, headers] : cases) {
    http::ClientRequest request = Get(mute.port(), "/");
    request.headers = headers;
    const base::Result<http::ClientReply> reply =
        client.Fetch(request, Limits(kNever, kNever, kNever));
    ASSERT_FALSE(reply.ok()) << name;
    EXPECT_EQ(reply.value().failure, http::ClientFailure::kBadRequest) << name;
    // connected stays false: the header was rejected before any connection to mute was made.
    EXPECT_FALSE(reply.value().connected) << name;
  }
}

TEST(HttpClientUrl, OnlyNumericHttpAddressesMakeARequest) {
  struct Case {
    const char* url;
    bool ok;
    const char* address;
    uint16_t port;
    const char* target;
  };
  // Only http with a numeric IPv4 or bracketed IPv6 host parses. The port defaults to 80 and the
  // target to /. https, host names, port 0, ports above 65535, user info and fragments all fail
  // with kInvalid.
  const std::array<Case, 10> cases{{
      {"http://127.0.0.1:35286/request/file", true, "127.0.0.1", 35286, "/request/file"},
      {"http://10.0.0.2/x?y=1", true, "10.0.0.2", 80, "/x?y=1"},
      {"http://10.0.0.2:8080", true, "10.0.0.2", 8080, "/"},
      {"http://[::1]:9/a", true, "::1", 9, "/a"},
      {"https://10.0.0.2/", false, "", 0, ""},
      {"http://example.org/", false, "", 0, ""},
      {"http://10.0.0.2:70000/", false, "", 0, ""},
      {"http://10.0.0.2:0/", false, "", 0, ""},
      {"http://user@10.0.0.2/", false, "", 0, ""},
      {"http://10.0.0.2/a#frag", false, "", 0, ""},
  }};
  for (const auto& [url, ok, address, port, target] : cases) {
    const base::Result<http::ClientRequest> request = http::RequestForUrl(url);
    ASSERT_EQ(request.ok(), ok) << url;
    if (!ok) {
      EXPECT_EQ(request.error().kind(), base::ErrorKind::kInvalid) << url;
      continue;
    }
    EXPECT_EQ(request.value().address, address) << url;
    EXPECT_EQ(request.value().port, port) << url;
    EXPECT_EQ(request.value().target, target) << url;
  }
}

TEST(HttpStatusError, ReasonComesFromTheReplyOrTheStandardAndKindFromTheStatus) {
  struct Case {
    int status;
    const char* reason;
    const char* text;
    base::ErrorKind kind;
  };
  // The text joins a fixed prefix, the code and the reason. An empty or space-only reason is
  // replaced by the standard phrase for the code, and 599, which has no standard phrase, then
  // shows its code alone. The kind follows the status: 404 gives kNotFound, 410 gives kExpired,
  // and the rest shown give kOther.
  const std::array<Case, 6> cases{{
      {500, "Kaputt", "服务器错误状态码为500 Kaputt", base::ErrorKind::kOther},
      {503, "", "服务器错误状态码为503 Service Unavailable", base::ErrorKind::kOther},
      {410, " ", "服务器错误状态码为410 Gone", base::ErrorKind::kExpired},
      {404, "Not Found", "服务器错误状态码为404 Not Found", base::ErrorKind::kNotFound},
      {599, "Odd Thing", "服务器错误状态码为599 Odd Thing", base::ErrorKind::kOther},
      {599, "", "服务器错误状态码为599", base::ErrorKind::kOther},
  }};
  for (const auto& [status, reason, text, kind] : cases) {
    const base::Error error = http::StatusError(status, reason);
    EXPECT_EQ(error.text(), text) << status;
    EXPECT_EQ(error.kind(), kind) << status;
  }
  // Neither a success code nor a plain 400 maps to a specific kind.
  EXPECT_EQ(http::KindOfStatus(206), base::ErrorKind::kOther);
  EXPECT_EQ(http::KindOfStatus(400), base::ErrorKind::kOther);

  // An empty reason (the code and its space, then the line end) reaches the caller as such.
  velmo_test::OneReplyServer bare("HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n");
  http::Client client;
  const base::Result<http::ClientReply> reply =
      client.Fetch(Get(bare.port(), "/"), Limits(kNever, kNever, kNever));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  // The client passes the empty reason through unchanged, and StatusError then fills in the
  // standard phrase for 503.
  EXPECT_EQ(http::StatusError(reply.value().status, reply.value().reason).text(),
            "服务器错误状态码为503 Service Unavailable");
}

TEST(CanonicalHeaderKey, UpperCasesTheStartOfEachWord) {
  const std::array<std::pair<std::string_view, std::string_view>, 6> cases{{
      {"sign", "Sign"},
      {"kivra-client-time", "Kivra-Client-Time"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x--y", "X--Y"},
      {"a1-b2", "A1-B2"},
      {"", ""},
  }};
  // The first letter and each letter after a hyphen become upper case and all other letters lower
  // case; digits and repeated hyphens pass through.
  for (const auto& [key, expected] : cases) EXPECT_EQ(http::CanonicalHeaderKey(key), expected);
}

TEST(HttpHostError, SilenceAndBrokenConnectionsAreUnreachable) {
  // A connection that broke or stayed silent maps to kUnreachable, while a bad reply or a stop
  // maps to kOther.
  const std::array<std::pair<http::ClientFailure, base::ErrorKind>, 4> cases{{
      {http::ClientFailure::kUnreachable, base::ErrorKind::kUnreachable},
      {http::ClientFailure::kTimedOut, base::ErrorKind::kUnreachable},
      {http::ClientFailure::kBadReply, base::ErrorKind::kOther},
      {http::ClientFailure::kStopped, base::ErrorKind::kOther},
  }};
  for (const auto& [failure, kind] : cases) {
    http::ClientReply reply;
    reply.failure = failure;
    // The Error passed in is always kOther, so the kind HostError returns can only come from the
    // failure field.
    const base::Result<http::ClientReply> failed(std::move(reply),
                                                 base::Error(base::ErrorKind::kOther, "x"));
    EXPECT_EQ(http::HostError(failed).kind(), kind);
  }
  http::ClientReply tooLarge;
  tooLarge.failure = http::ClientFailure::kTooLarge;
  // kTooLarge yields the fixed kReplyTooLarge text in place of the error's own text.
  EXPECT_EQ(http::HostError({std::move(tooLarge), base::Error("x")}).text(), http::kReplyTooLarge);
}

}  // namespace
