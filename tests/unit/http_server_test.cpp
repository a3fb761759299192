// The HTTP server core on 127.0.0.1, driven byte by byte over raw sockets: the wire form of
// replies, the limits and deadlines, the connection caps and an immediate stop.
#include "http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.h"
#include "platform/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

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

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(http::ServerOptions options = {}) {
    options.bindAddress = "127.0.0.1";
    server_ = std::make_unique<http::Server>(std::move(options));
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
    server_->Route("POST", "/stream",
                   [this](const http::Request& request, http::Response& response) {
                     std::string body;
                     char piece[3];
                     for (;;) {
                       auto got = request.bodySource->Read(piece, sizeof piece);
                       if (!got.ok()) {
                         bodyFailed_ = true;
                         response.status = 400;
                         return;
                       }
                       if (got.value() == 0) break;
                       body.append(piece, got.value());
                     }
                     response.body = "streamed:" + body;
                   },
                   {.maxBody = 1 << 20, .streamBody = true});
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

  std::unique_ptr<http::Server> server_;
  std::atomic<int> handled_{0};
  std::atomic<bool> bodyFailed_{false};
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
