// The HTTP server core on 127.0.0.1, driven byte by byte over raw sockets: the wire form of
// replies, the limits and deadlines, the connection caps and an immediate stop.
#include "http/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <mutex>

#include "loopback_http.h"
#include "platform/unique_fd.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using velmo_test::Eventually;

std::string ReadAll(int fd) {
  return velmo_test::ReadUntilClosed(fd, 5000ms);
}

// True when the server has closed the connection (within `patience`).
bool ClosedByServer(int fd, std::chrono::milliseconds patience) {
  timeval limit{static_cast<time_t>(patience.count() / 1000),
                static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// Options with some fields changed: `change` edits the defaults.
template <typename Change>
http::ServerOptions With(Change change) {
  http::ServerOptions options;
  change(options);
  return options;
}

// A connection whose receive window is as small as the system allows, so that a reply larger
// than a few kernel buffers stalls when the test does not read.
platform::UniqueFd ConnectSmallWindow(int port) {
  return velmo_test::ConnectLoopback(port, 4096);
}

// The length of the reply body that arrived (what follows the header block).
std::size_t BodyBytes(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? 0 : reply.size() - end - 4;
}

// Echoes a streamed body in its reply; `failed` is set when the body is lost or ends badly.
// `largestPiece` keeps the size of the largest piece any echo sink was given.
class EchoSink : public http::RequestBodySink {
 public:
  EchoSink(std::atomic<bool>& failed, std::atomic<std::size_t>& largestPiece)
      : failed_(failed), largestPiece_(largestPiece) {}
  ~EchoSink() override {
    if (!finished_) failed_ = true;
  }
  base::Error Write(std::string_view piece) override {
    body_.append(piece);
    std::size_t largest = largestPiece_.load();
    while (piece.size() > largest && !largestPiece_.compare_exchange_weak(largest, piece.size())) {
    }
    return {};
  }
  void Finish(const http::Request&, http::Response& response, http::BodyEnd end) override {
    finished_ = true;
    if (end != http::BodyEnd::kComplete) {
      failed_ = true;
      response.status = 400;
      return;
    }
    response.body = "streamed:" + body_;
  }

 private:
  std::atomic<bool>& failed_;
  std::atomic<std::size_t>& largestPiece_;
  std::string body_;
  bool finished_ = false;
};

// Takes any body without an 'x'; its reply names how the body ended.
class PickySink : public http::RequestBodySink {
 public:
  explicit PickySink(std::atomic<int>& writesAfterRefusal)
      : writesAfterRefusal_(writesAfterRefusal) {}
  base::Error Write(std::string_view piece) override {
    if (refused_) ++writesAfterRefusal_;
    if (piece.find('x') != std::string_view::npos) {
      refused_ = true;
      return base::Error("no x here");
    }
    return {};
  }
  void Finish(const http::Request&, http::Response& response, http::BodyEnd end) override {
    switch (end) {
      case http::BodyEnd::kComplete:
        response.body = "complete";
        return;
      case http::BodyEnd::kRefused:
        response.status = 422;
        response.body = "refused";
        return;
      case http::BodyEnd::kMalformed:
        response.status = 400;
        response.body = "malformed";
        return;
    }
  }

 private:
  std::atomic<int>& writesAfterRefusal_;
  bool refused_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sparse file: large enough to outlast every kernel buffer, no disk to speak of.
    char pattern[] = "/tmp/velmo-server-test-XXXXXX";
    platform::UniqueFd file(::mkstemp(pattern));
    ASSERT_TRUE(file.valid());
    bigFile_ = pattern;
    ASSERT_EQ(::ftruncate(file.get(), kBigFileBytes), 0);
  }
  void TearDown() override {
    release_ = true;
    if (server_) server_->Stop();
    std::filesystem::remove(bigFile_);
  }

  void Start(http::ServerOptions options = {}) {
    options.bindAddress = "127.0.0.1";
    server_ = std::make_unique<http::Server>(std::move(options));
    server_->SetRefusalHeaders([](const http::Request& request, http::Response& response) {
      response.AddHeader("X-Refused", request.path);
    });
    server_->Route("GET", "/ordered", [](const http::Request&, http::Response& response) {
      response.AddHeader("Zeta", "1");
      response.AddHeader("Alpha", "2");
      response.AddHeader("Connection", "keep-alive");
      response.body = "body";
    });
    server_->Route("POST", "/small",
                   [this](const http::Request& request, http::Response& response) {
                     ++handled_;
                     response.body = "got:" + request.body;
                   },
                   {.maxBody = 10});
    server_->StreamRoute("POST", "/stream",
                         [this](const http::Request&, http::Response&) {
                           return std::make_unique<EchoSink>(bodyFailed_, largestPiece_);
                         },
                         {.maxBody = 1 << 20});
    server_->Route("POST", "/whole",
                   [](const http::Request& request, http::Response& response) {
                     response.body = "length:" + std::to_string(request.body.size());
                   },
                   {.maxBody = 1 << 20});
    server_->StreamRoute("POST", "/picky",
                         [this](const http::Request&, http::Response&) {
                           return std::make_unique<PickySink>(writesAfterRefusal_);
                         },
                         {.maxBody = 16});
    // Holds its worker until the test lets it go (or the server stops).
    server_->Route("GET", "/block", [this](const http::Request& request, http::Response&) {
      blocking_ = true;
      while (!release_.load() && !request.Stopping()) std::this_thread::sleep_for(5ms);
    });
    server_->Route("GET", "/big", [this](const http::Request&, http::Response& response) {
      response.file = platform::UniqueFd(::open(bigFile_.c_str(), O_RDONLY | O_CLOEXEC));
      response.fileLength = kBigFileBytes;
    });
    // Refuses without reading the body, as an upload does when the disk is too full.
    server_->StreamRoute("POST", "/refuse",
                         [](const http::Request&, http::Response& response) {
                           response.status = 507;
                           response.body = "disk full";
                           return std::unique_ptr<http::RequestBodySink>();
                         },
                         {.maxBody = std::size_t{1} << 40});
    server_->Route("GET", "/events", [this](const http::Request&, http::Response& response) {
      auto channel = std::make_shared<http::StreamChannel>(kEventQueue);
      channel->Push("first\n");
      {
        std::lock_guard lock(channelsMutex_);
        channels_.push_back(channel);
      }
      response.stream = channel;
      response.streamDone = [this] { ++streamsEnded_; };
    });
    server_->Route("GET", "/header", [](const http::Request& request, http::Response& response) {
      response.AddHeader("X-Title", *request.Param("v"));
      response.AddHeader("X-Na\r\nme", "1");
    });
    server_->SetFallback([](const http::Request& request, http::Response& response) {
      response.status = 404;
      response.body = "no " + request.method + " " + request.path;
    });
    ASSERT_FALSE(server_->Start());
  }
  platform::UniqueFd Connect() { return velmo_test::ConnectLoopback(server_->port()); }
  std::string Exchange(std::string_view request) {
    platform::UniqueFd fd = Connect();
    EXPECT_TRUE(velmo_test::SendAll(fd.get(), request));
    return ReadAll(fd.get());
  }

  // Pushes `piece` to every event stream opened so far; how many pushes overflowed.
  int PushToAll(const std::string& piece) {
    std::lock_guard lock(channelsMutex_);
    int overflowed = 0;
    for (const auto& channel : channels_)
      overflowed += channel->Push(piece) == http::StreamChannel::PushResult::kOverflow;
    return overflowed;
  }
  std::size_t ChannelCount() {
    std::lock_guard lock(channelsMutex_);
    return channels_.size();
  }

  static constexpr off_t kBigFileBytes = off_t{64} << 20;
  static constexpr std::size_t kEventQueue = 8;
  std::string bigFile_;
  std::mutex channelsMutex_;
  std::vector<std::shared_ptr<http::StreamChannel>> channels_;
  std::atomic<int> streamsEnded_{0};
  std::unique_ptr<http::Server> server_;
  std::atomic<int> handled_{0};
  std::atomic<bool> bodyFailed_{false};
  std::atomic<std::size_t> largestPiece_{0};
  std::atomic<int> writesAfterRefusal_{0};
  std::atomic<bool> blocking_{false};
  std::atomic<bool> release_{false};
};

TEST_F(HttpServerTest, ReplyHeadersGoOutInTheHandlersOrderAndNothingElse) {
  Start();
  const std::string reply =
      Exchange("GET /ordered HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nZeta: 1\r\nAlpha: 2\r\nConnection: close\r\n"
            "Content-Length: 4\r\n\r\nbody");
  // Kept alive: the handler's own "Connection" stays, no "Keep-Alive" is added.
  platform::UniqueFd fd = Connect();
  ASSERT_TRUE(velmo_test::SendAll(fd.get(),
                                  "GET /ordered HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET /ordered HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string both = ReadAll(fd.get());
  EXPECT_THAT(both,
              StartsWith("HTTP/1.1 200 OK\r\nZeta: 1\r\nAlpha: 2\r\nConnection: keep-alive\r\n"
                         "Content-Length: 4\r\n\r\nbodyHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(both, Not(HasSubstr("Keep-Alive")));
}

TEST_F(HttpServerTest, RequestsAreReadByTheWireRules) {
  Start();
  struct Case {
    const char* what;
    std::string request;
    std::string replyStart;
    std::string replyPart;
  };
  const std::vector<Case> cases{
      {"POST without a length has an empty body",
       "POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "got:"},
      {"a body within the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 200", "got:abc"},
      {"a chunked body",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       "HTTP/1.1 200", "got:abc"},
      {"a chunked body over the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\nb\r\nabcdefghijk\r\n0\r\n\r\n",
       "HTTP/1.1 413", "Connection: close"},
      {"a streamed body in small pieces",
       "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\nConnection: close\r\n\r\nabcdefg",
       "HTTP/1.1 200", "streamed:abcdefg"},
      {"an unknown method reaches the fallback",
       "PROPFIND /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404",
       "no PROPFIND /x"},
      {"a decoded path", "GET /a%20b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404", "no GET /a b"},
      {"a broken escape", "GET /a%2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400", ""},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400", "Connection: close"},
      {"two lengths",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400", "Connection: close"},
  };
  for (const auto& c : cases) {
    const std::string reply = Exchange(c.request);
    EXPECT_THAT(reply, StartsWith(c.replyStart)) << c.what;
    EXPECT_THAT(reply, HasSubstr(c.replyPart)) << c.what;
  }
}

// A streamed body that arrives with its header is handed to the sink on the handler's worker;
// exactly its declared bytes are taken, so a request behind it on the same connection is read
// as the next one, and a sink that refuses ends the connection after its reply.
TEST_F(HttpServerTest, AStreamedBodyThatCameWithItsHeaderTakesOnlyItsOwnBytes) {
  Start();
  struct Case {
    const char* what;
    std::string first;  // route and fields of the first request, then its body
    std::vector<std::string> replies;
    int repliesExpected;
  };
  const std::string second =
      "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nde";
  const std::vector<Case> cases{
      {"taken, then the next request",
       "/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       {"streamed:abc", "streamed:de"},
       2},
      {"taken by a picky sink",
       "/picky HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd",
       {"complete", "streamed:de"},
       2},
      {"refused, and nothing after it",
       "/picky HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\naxcd",
       {"Connection: close", "refused"},
       1},
  };
  for (const auto& c : cases) {
    platform::UniqueFd fd = Connect();
    ASSERT_TRUE(velmo_test::SendAll(fd.get(), "POST " + c.first + second));
    const std::string replies = ReadAll(fd.get());
    std::size_t at = 0;
    for (const auto& part : c.replies) {
      at = replies.find(part, at);
      ASSERT_NE(at, std::string::npos) << c.what << ": no " << part << " in " << replies;
    }
    int count = 0;
    for (std::size_t from = 0; (from = replies.find("HTTP/1.1 ", from)) != std::string::npos;
         ++from)
      ++count;
    EXPECT_EQ(count, c.repliesExpected) << c.what;
  }
  EXPECT_FALSE(bodyFailed_.load());
  EXPECT_EQ(writesAfterRefusal_.load(), 0);
}

// A declared body beyond the route's limit is refused before a byte of it is read: the
// handler never runs, "100 Continue" is never sent, and the connection closes.
TEST_F(HttpServerTest, OversizedBodyIsRefusedUnread) {
  Start();
  const std::string reply = Exchange(
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(reply, Not(HasSubstr("100 Continue")));
  EXPECT_EQ(handled_.load(), 0);
}

// The replies the server makes by itself carry what its owner adds to them (the peer service
// adds CORS fields, so that a page reads them); replies of handlers do not.
TEST_F(HttpServerTest, TheServersOwnRefusalsCarryTheOwnersHeaders) {
  Start();
  const std::vector<std::pair<std::string, std::string>> refused{
      {"a declared body over the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n"},
      {"a chunked body over the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\nb\r\nabcdefghijk\r\n0\r\n\r\n"},
  };
  for (const auto& [what, request] : refused) {
    const std::string reply = Exchange(request);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 413")) << what;
    EXPECT_THAT(reply, HasSubstr("\r\nX-Refused: /small\r\n")) << what;
  }
  const std::string handled = Exchange(
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: "
      "close\r\n\r\nabc");
  EXPECT_THAT(handled, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(handled, Not(HasSubstr("X-Refused")));
}

TEST_F(HttpServerTest, HeadersBeyondTheLimitsAreRefused) {
  Start(With([](auto& o) {
    o.maxHeaderBytes = 4096;
    o.maxHeaderFields = 20;
  }));
  std::string manyFields = "GET /ordered HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 21; ++i) manyFields += "F" + std::to_string(i) + ": v\r\n";
  const std::vector<std::pair<const char*, std::string>> cases{
      {"one long line",
       "GET /ordered HTTP/1.1\r\nHost: x\r\nBig: " + std::string(8000, 'a') + "\r\n\r\n"},
      {"too many fields", manyFields + "\r\n"},
      {"an endless line", "GET /ordered HTTP/1.1\r\nBig: " + std::string(200000, 'a')},
  };
  for (const auto& [what, request] : cases) {
    platform::UniqueFd fd = Connect();
    velmo_test::SendAll(fd.get(), request);
    EXPECT_THAT(ReadAll(fd.get()), StartsWith("HTTP/1.1 431")) << what;
  }
}

TEST_F(HttpServerTest, DeadlinesEndSlowAndIdleConnections) {
  Start(With([](auto& o) {
    o.headerTimeout = 400ms;
    o.idleTimeout = 300ms;
    o.progressTimeout = 400ms;
  }));
  // A header trickled in byte by byte is cut off at the header deadline, although bytes
  // keep coming.
  platform::UniqueFd trickle = Connect();
  const auto started = std::chrono::steady_clock::now();
  std::thread feeder([fd = trickle.get()] {
    const std::string header = "GET /ordered HTTP/1.1\r\nX: " + std::string(100, 'a');
    for (char c : header) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(ClosedByServer(trickle.get(), 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ::shutdown(trickle.get(), SHUT_RDWR);
  feeder.join();

  // A kept-alive connection without a new request closes after the idle deadline.
  platform::UniqueFd idle = Connect();
  velmo_test::SendAll(idle.get(), "GET /ordered HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ClosedByServer(idle.get(), 3000ms));

  // A body that stops moving ends the request.
  platform::UniqueFd stalled = Connect();
  velmo_test::SendAll(stalled.get(),
                      "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  EXPECT_TRUE(ClosedByServer(stalled.get(), 3000ms));
  EXPECT_TRUE(bodyFailed_.load());
}

TEST_F(HttpServerTest, AtTheAddressCapTheOldestIdleConnectionGivesWay) {
  Start(With([](auto& o) { o.maxConnectionsPerAddress = 2; }));
  platform::UniqueFd oldest = Connect();
  std::this_thread::sleep_for(50ms);
  platform::UniqueFd second = Connect();
  std::this_thread::sleep_for(50ms);
  const std::string reply =
      Exchange("GET /ordered HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_TRUE(ClosedByServer(oldest.get(), 2000ms));
  // The second connection still works.
  velmo_test::SendAll(second.get(),
                      "GET /ordered HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(ReadAll(second.get()), StartsWith("HTTP/1.1 200"));
}

TEST_F(HttpServerTest, StopIsImmediateAndTellsRunningHandlers) {
  Start(With([](auto& o) { o.progressTimeout = 60s; }));
  platform::UniqueFd upload = Connect();
  velmo_test::SendAll(upload.get(),
                      "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc");
  platform::UniqueFd idle = Connect();
  std::this_thread::sleep_for(200ms);  // the handler is waiting for more body
  const auto started = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_TRUE(bodyFailed_.load());
  EXPECT_TRUE(ClosedByServer(idle.get(), 1000ms));
  EXPECT_FALSE(velmo_test::ConnectLoopback(server_->port()).valid());
}

// A whole body is read on the I/O thread: clients that send part of one and stall hold no
// worker, their handler never runs, and the progress deadline ends them.
TEST_F(HttpServerTest, StalledWholeBodiesHoldNoWorker) {
  Start(With([](auto& o) {
    o.workers = 1;
    o.progressTimeout = 1000ms;
  }));
  std::vector<platform::UniqueFd> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(Connect());
    ASSERT_TRUE(velmo_test::SendAll(
        stalled.back().get(), "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  }
  EXPECT_THAT(Exchange("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                       "Connection: close\r\n\r\nok"),
              HasSubstr("got:ok"));
  for (auto& fd : stalled) EXPECT_TRUE(ClosedByServer(fd.get(), 5000ms));
  EXPECT_EQ(handled_.load(), 1) << "only the complete body reached the handler";

  // Told to go on, a client sends its body; the handler sees all of it.
  platform::UniqueFd waiting = Connect();
  ASSERT_TRUE(velmo_test::SendAll(waiting.get(),
                                  "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                  "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
  char interim[64] = {};
  ASSERT_GT(::recv(waiting.get(), interim, sizeof interim - 1, 0), 0);
  EXPECT_THAT(std::string(interim), StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(velmo_test::SendAll(waiting.get(), "xyz"));
  EXPECT_THAT(ReadAll(waiting.get()), HasSubstr("got:xyz"));
}

// Whole bodies being read share the server's budget, and one address holds at most a quarter
// of it: a client told "503" is another's turn, not the end of the server's memory. Room comes
// back when a body has been handled.
TEST_F(HttpServerTest, WholeBodiesShareOneBudgetOfWhichOneAddressTakesAQuarter) {
  Start(With([](auto& o) { o.maxBodyBytesInFlight = 1 << 20; }));  // a quarter: 256 KiB
  auto post = [](std::size_t length, std::string_view extra = "") {
    return "POST /whole HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
  };
  auto connectFrom = [this](const char* from) {
    return velmo_test::ConnectLoopback(server_->port(), 0, from);
  };
  auto answer = [&](const char* from, std::size_t length) {
    platform::UniqueFd fd = connectFrom(from);
    EXPECT_TRUE(velmo_test::SendAll(fd.get(), post(length) + std::string(length, 'b')));
    return ReadAll(fd.get());
  };

  // 200 KiB of 127.0.0.2's quarter held by a body that has only begun. "100 Continue" comes
  // once the room is taken, so no later request can overtake it.
  platform::UniqueFd holder = connectFrom("127.0.0.2");
  ASSERT_TRUE(holder.valid());
  ASSERT_TRUE(velmo_test::SendAll(holder.get(), post(200 << 10, "Expect: 100-continue\r\n")));
  char interim[64] = {};
  ASSERT_GT(::recv(holder.get(), interim, sizeof interim - 1, 0), 0);
  ASSERT_THAT(std::string(interim), StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(velmo_test::SendAll(holder.get(), "a"));
  const std::string refused = answer("127.0.0.2", 100 << 10);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(refused, HasSubstr("\r\nRetry-After: 1\r\n"));
  EXPECT_THAT(refused, HasSubstr("\r\nX-Refused: /whole\r\n"));
  EXPECT_THAT(answer("127.0.0.3", 100 << 10), HasSubstr("length:102400"))
      << "another address has room of its own";

  // Told to go on, a client that waits for "100 Continue" gets the refusal instead, at once.
  platform::UniqueFd waiting = connectFrom("127.0.0.2");
  ASSERT_TRUE(velmo_test::SendAll(waiting.get(), post(100 << 10, "Expect: 100-continue\r\n")));
  EXPECT_THAT(ReadAll(waiting.get()), StartsWith("HTTP/1.1 503"));

  // A body without a length takes room as it arrives, and is refused when it passes the share.
  platform::UniqueFd chunked = connectFrom("127.0.0.4");
  std::string chunks =
      "POST /whole HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 6; ++i) chunks += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  chunks += "0\r\n\r\n";
  velmo_test::SendAll(chunked.get(), chunks);  // the refusal may cut it short
  EXPECT_THAT(ReadAll(chunked.get()), StartsWith("HTTP/1.1 503"));

  // The held body ends and is handled; its room is free again.
  ASSERT_TRUE(velmo_test::SendAll(holder.get(), std::string((200 << 10) - 1, 'a')));
  EXPECT_THAT(ReadAll(holder.get()), HasSubstr("length:204800"));
  EXPECT_THAT(answer("127.0.0.2", 250 << 10), HasSubstr("length:256000"));
}

// A streamed body's piece grows for a fast sender only with room from the budget; without it
// the body still arrives whole, in first-size pieces.
TEST_F(HttpServerTest, StreamedPiecesGrowOnlyWithRoomFromTheBudget) {
  struct Case {
    std::size_t budget;
    bool grows;
  };
  for (const Case& c : {Case{0, false}, Case{std::size_t{64} << 20, true}}) {
    Start(With([&](auto& o) { o.maxBodyBytesInFlight = c.budget; }));
    largestPiece_ = 0;
    const std::string body(512 << 10, 's');
    const std::string reply =
        Exchange("POST /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_THAT(reply, HasSubstr("\r\n\r\nstreamed:" + body)) << c.budget;
    if (c.grows) {
      EXPECT_GT(largestPiece_.load(), std::size_t{16} << 10) << c.budget;
    } else {
      EXPECT_LE(largestPiece_.load(), std::size_t{16} << 10) << c.budget;
    }
    server_->Stop();
  }
  EXPECT_FALSE(bodyFailed_.load());
}

// A reader that stops reading a large file holds a socket, not the worker: with one worker
// and several stalled downloads, a normal request is still answered.
// Many more clients than workers send streamed bodies a byte at a time: none of them holds a
// worker while it waits for the next byte, so a request that needs a worker is answered in
// the middle of their bodies, and every body still arrives whole.
TEST_F(HttpServerTest, TricklingStreamedBodiesHoldNoWorker) {
  Start(With([](auto& o) {
    o.workers = 4;
    o.maxConnectionsPerAddress = 100;
  }));
  constexpr int kClients = 64;
  std::vector<platform::UniqueFd> clients;
  std::vector<std::string> bodies;
  for (int i = 0; i < kClients; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "body-%02d-", i);
    bodies.push_back(name + std::string(16, static_cast<char>('a' + i % 26)));
    clients.push_back(Connect());
    ASSERT_TRUE(velmo_test::SendAll(clients.back().get(),
                                    "POST /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                    "Content-Length: " +
                                        std::to_string(bodies.back().size()) + "\r\n\r\n"));
  }
  // One byte per client per round.
  auto trickle = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; ++at) {
      for (int i = 0; i < kClients; ++i)
        ASSERT_TRUE(velmo_test::SendAll(clients[i].get(), bodies[i].substr(at, 1)));
      std::this_thread::sleep_for(1ms);
    }
  };
  const std::size_t half = bodies[0].size() / 2;
  trickle(0, half);
  EXPECT_THAT(Exchange("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                       "Connection: close\r\n\r\nok"),
              HasSubstr("got:ok"));
  trickle(half, bodies[0].size());
  for (int i = 0; i < kClients; ++i)
    EXPECT_THAT(ReadAll(clients[i].get()), HasSubstr("\r\n\r\nstreamed:" + bodies[i])) << i;
  EXPECT_FALSE(bodyFailed_.load());
}

// Past the cap of waiting requests a new one is answered 503 at once, by the I/O thread,
// while the only worker is held; those that queued are served once it is free.
TEST_F(HttpServerTest, AFullQueueIsAnsweredBusyAtOnce) {
  constexpr std::size_t kWaiting = 2;
  constexpr std::size_t kCallers = 5;
  Start(With([](auto& o) {
    o.workers = 1;
    o.maxWaitingRequests = kWaiting;
  }));
  platform::UniqueFd blocked = Connect();
  ASSERT_TRUE(velmo_test::SendAll(blocked.get(),
                                  "GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(Eventually([this] { return blocking_.load(); }));

  std::vector<platform::UniqueFd> callers;
  for (std::size_t i = 0; i < kCallers; ++i) {
    callers.push_back(Connect());
    ASSERT_TRUE(velmo_test::SendAll(
        callers.back().get(), "GET /ordered HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  // Only the refusals can arrive while the worker is held.
  std::vector<bool> answered(kCallers, false);
  std::size_t answeredCount = 0;
  ASSERT_TRUE(Eventually([&] {
    for (std::size_t i = 0; i < kCallers; ++i) {
      pollfd entry{callers[i].get(), POLLIN, 0};
      if (!answered[i] && ::poll(&entry, 1, 0) > 0) {
        answered[i] = true;
        ++answeredCount;
      }
    }
    return answeredCount == kCallers - kWaiting;
  }));
  for (std::size_t i = 0; i < kCallers; ++i) {
    if (!answered[i]) continue;
    const std::string reply = ReadAll(callers[i].get());
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(reply, HasSubstr("\r\nRetry-After: 1\r\n"));
    EXPECT_THAT(reply, HasSubstr("\r\nX-Refused: /ordered\r\n"));
    EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
  }

  release_ = true;
  EXPECT_THAT(ReadAll(blocked.get()), StartsWith("HTTP/1.1 200"));
  for (std::size_t i = 0; i < kCallers; ++i) {
    if (!answered[i]) {
      EXPECT_THAT(ReadAll(callers[i].get()), StartsWith("HTTP/1.1 200")) << i;
    }
  }
}

// A streamed body that its sink refuses, or that breaks the wire rules, ends with the sink's
// own reply, and the connection closes (the rest of the body is never taken for a request).
TEST_F(HttpServerTest, ASinkThatRefusesEndsTheExchangeWithItsReply) {
  Start();
  struct Case {
    const char* what;
    std::string body;  // after the header block's own fields
    std::string replyStart;
    std::string replyBody;
  };
  const std::vector<Case> cases{
      {"taken whole", "Content-Length: 6\r\n\r\nabcdef", "HTTP/1.1 200", "complete"},
      {"refused by its sink", "Content-Length: 6\r\n\r\nabxdef", "HTTP/1.1 422", "refused"},
      {"refused in a later chunk",
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nxy\r\n3\r\ndef\r\n0\r\n\r\n",
       "HTTP/1.1 422", "refused"},
      {"broken chunk framing", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
       "HTTP/1.1 400", "malformed"},
      {"chunks beyond the route's limit",
       "Transfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\ng\r\n0\r\n\r\n",
       "HTTP/1.1 400", "malformed"},
  };
  for (const auto& c : cases) {
    platform::UniqueFd fd = Connect();
    ASSERT_TRUE(velmo_test::SendAll(
        fd.get(), "POST /picky HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + c.body));
    const std::string reply = ReadAll(fd.get());
    EXPECT_THAT(reply, StartsWith(c.replyStart)) << c.what;
    EXPECT_THAT(reply, HasSubstr("\r\n\r\n" + c.replyBody)) << c.what;
    if (c.replyBody != "complete") {
      EXPECT_THAT(reply, HasSubstr("Connection: close\r\n")) << c.what;
    }
  }
  EXPECT_EQ(writesAfterRefusal_.load(), 0);
}

TEST_F(HttpServerTest, StalledFileReadersHoldNoWorker) {
  Start(With([](auto& o) { o.workers = 1; }));
  std::vector<platform::UniqueFd> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(ConnectSmallWindow(server_->port()));
    ASSERT_TRUE(velmo_test::SendAll(stalled.back().get(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::this_thread::sleep_for(300ms);  // every download has filled its buffers and waits
  EXPECT_THAT(Exchange("GET /ordered HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(Exchange("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                       "Connection: close\r\n\r\nok"),
              HasSubstr("got:ok"));
}

// The deadline counts bytes that moved: a reader that takes nothing is cut off once the
// progress timeout has passed, and what it then reads ends short of the file.
TEST_F(HttpServerTest, ProgressDeadlineEndsAStalledFileReply) {
  Start(With([](auto& o) { o.progressTimeout = 2000ms; }));
  platform::UniqueFd stalled = ConnectSmallWindow(server_->port());
  ASSERT_TRUE(velmo_test::SendAll(stalled.get(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(4500ms);
  const std::string received = velmo_test::ReadUntilClosed(stalled.get(), 5000ms);
  EXPECT_THAT(received, StartsWith("HTTP/1.1 200"));
  EXPECT_GT(BodyBytes(received), 0u);
  EXPECT_LT(BodyBytes(received), static_cast<std::size_t>(kBigFileBytes));

  // A reader that keeps taking bytes gets the whole file, however long it takes in all (the
  // timeout leaves room for a test machine that is busy with other work).
  platform::UniqueFd reader = Connect();
  ASSERT_TRUE(velmo_test::SendAll(reader.get(),
                                  "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(BodyBytes(ReadAll(reader.get())), static_cast<std::size_t>(kBigFileBytes));
}

// Event streams are written by the I/O thread: subscribers that never read hold no worker,
// and one that falls a whole queue behind is dropped while its producer goes on.
TEST_F(HttpServerTest, EventSubscribersThatNeverReadHoldNoWorker) {
  Start(With([](auto& o) { o.workers = 1; }));
  constexpr int kSubscribers = 20;
  std::vector<platform::UniqueFd> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    subscribers.push_back(ConnectSmallWindow(server_->port()));
    ASSERT_TRUE(
        velmo_test::SendAll(subscribers.back().get(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(Eventually([this] { return ChannelCount() == kSubscribers; }));
  EXPECT_THAT(Exchange("GET /ordered HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 200"));

  // Pieces far beyond what the sockets can buffer: every subscriber falls behind and is
  // dropped; each push returns at once.
  const std::string piece(256 * 1024, 'e');
  int overflowed = 0;
  for (int round = 0; round < 400 && overflowed < kSubscribers; ++round) {
    overflowed += PushToAll(piece);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(overflowed, kSubscribers);
  EXPECT_TRUE(Eventually([this] { return streamsEnded_.load() == kSubscribers; }));
  EXPECT_THAT(Exchange("GET /ordered HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 200"));
}

TEST_F(HttpServerTest, EventStreamIsChunkedAndEndsWhenItsProducerCloses) {
  Start();
  platform::UniqueFd subscriber = Connect();
  ASSERT_TRUE(velmo_test::SendAll(subscriber.get(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([this] { return ChannelCount() == 1; }));
  PushToAll("second\n");
  std::string received;
  auto readUntil = [&](std::string_view text) {
    char buffer[4096];
    while (received.find(text) == std::string::npos) {
      const ssize_t n = ::recv(subscriber.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(readUntil("second\n"));
  {
    std::lock_guard lock(channelsMutex_);
    channels_.front()->Close();
  }
  // A clean end: the last chunk, and the connection stays for another request.
  ASSERT_TRUE(readUntil("0\r\n\r\n"));
  EXPECT_THAT(received, StartsWith("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
  EXPECT_THAT(received, HasSubstr("first\n"));
  EXPECT_THAT(received, HasSubstr("second\n"));
  EXPECT_TRUE(Eventually([this] { return streamsEnded_.load() == 1; }));
}

// A refusal sent before the body is read reaches a client that goes on sending its body for
// longer (and more) than a short drain would take: the server keeps reading while bytes flow.
TEST_F(HttpServerTest, LingeringCloseLetsASenderReadTheRefusal) {
  Start();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/small", "HTTP/1.1 413"},   // declared length beyond the route's limit
      {"/refuse", "HTTP/1.1 507"},  // the handler answers without reading
  };
  constexpr std::size_t kBodyBytes = 24 << 20;
  for (const auto& [path, status] : cases) {
    platform::UniqueFd fd = Connect();
    ASSERT_TRUE(velmo_test::SendAll(fd.get(), "POST " + path + " HTTP/1.1\r\nHost: x\r\n" +
                                                  "Content-Length: " + std::to_string(kBodyBytes) +
                                                  "\r\n\r\n"));
    // Like a browser: the whole body first, the reply afterwards.
    const std::string piece(64 * 1024, 'u');
    bool sent = true;
    for (std::size_t at = 0; sent && at < kBodyBytes; at += piece.size()) {
      sent = velmo_test::SendAll(fd.get(), piece);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(sent) << path;
    const std::string reply = ReadAll(fd.get());
    EXPECT_THAT(reply, StartsWith(status)) << path;
    EXPECT_THAT(reply, HasSubstr("Connection: close\r\n")) << path;
  }
}

TEST_F(HttpServerTest, HeaderValuesNeverCarryLineBreaksOrNul) {
  Start();
  const std::string reply = Exchange(
      "GET /header?v=a%0d%0aSet-Cookie:%20x=1%00b HTTP/1.1\r\nHost: x\r\nConnection: "
      "close\r\n\r\n");
  EXPECT_THAT(reply, HasSubstr("\r\nX-Title: aSet-Cookie: x=1b\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nX-Name: 1\r\n"));
  EXPECT_THAT(reply, Not(HasSubstr("\r\nSet-Cookie")));
  EXPECT_EQ(reply.find('\0'), std::string::npos);
}

TEST(HttpLogText, ControlBytesCannotForgeLines) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/share/requestFile", "/share/requestFile"},
      {"/a\nfake line", "/a\\x0afake line"},
      {"/a\r\n[HTTP] 200", "/a\\x0d\\x0a[HTTP] 200"},
      {"/\x1b[31mred", "/\\x1b[31mred"},
      {std::string("/nul\0x", 6), "/nul\\x00x"},
      {"/quote\"and\\back", "/quote\\x22and\\x5cback"},
      {"/del\x7f", "/del\\x7f"},
      {"/照片", "/照片"},
  };
  for (const auto& [raw, logged] : cases) EXPECT_EQ(http::EscapeForLog(raw), logged);
}

}  // namespace
