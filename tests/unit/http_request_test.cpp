/*
 * Tests the curl-based request helpers against a local http::Server and against a raw-socket
 * CannedServer, both on 127.0.0.1. It checks bodies, status errors, header names, methods, reply
 * limits and timeouts. The fixture's handlers record what the server saw into seen_ under mutex_,
 * and each test reads that back through LastSeen after its call. The /slow route waits on
 * released_ until TearDown sets release_, so no worker stays blocked at stop. CannedServer replies
 * to a single connection with fixed bytes, to test status lines that http::Server would not write.
 */
#include "common/http_request.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <iterator>

#include "common/curl_error.h"
#include "http/server.h"
#include "loopback_http.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the server saw of the latest request.
struct Seen {
  std::string method;
  std::string body;
  std::vector<std::string> headerNames;  // as spelled on the wire
  // Only presence is kept, so tests can check that no length or type header was added.
  bool hasContentLength = false;
  bool hasContentType = false;
};

class HttpSingleRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Route("GET", "/ok", [](const http::Request&, http::Response& res) {
      res.SetContent("hello body", "text/plain");
    });
    server_.Route("GET", "/fail", [](const http::Request&, http::Response& res) {
      res.status = 500;
      res.SetContent("boom", "text/plain");
    });
    // One handler is shared by four methods on /echo. Each request overwrites seen_, so LastSeen
    // shows only the latest one, and the reply is "echo:" plus the request body.
    auto record = [this](const http::Request& req, http::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.method = req.method;
      seen_.body = req.body;
      // Cleared first, since seen_ lives for the whole test across requests.
      seen_.headerNames.clear();
      for (const auto& [name, value] : req.headers) seen_.headerNames.push_back(name);
      seen_.hasContentLength = req.HasHeader("Content-Length");
      seen_.hasContentType = req.HasHeader("Content-Type");
      res.SetContent("echo:" + req.body, "text/plain");
    };
    for (const char* method : {"GET", "HEAD", "POST", "PUT"})
      server_.Route(method, "/echo", record);
    server_.Route("GET", "/big", [](const http::Request&, http::Response& res) {
      // A 1 MiB reply, far over the 1000-byte MaxReplyBytes that the streaming test sets.
      res.SetContent(std::string(size_t{1} << 20, 'b'), "text/plain");
    });
    server_.Route("GET", "/slow", [this](const http::Request&, http::Response& res) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Answers "late" once release_ is set or 10 s pass, long after the 200 ms client timeout in
      // SlowServerHitsTheTimeLimit; the predicate keeps a spurious wake from ending the wait
      // early.
      released_.wait_for(lock, std::chrono::seconds(10), [this] { return release_; });
      res.SetContent("late", "text/plain");
    });
    // Start reports an error value; a false one means the server is listening.
    ASSERT_FALSE(server_.Start());
    port_ = server_.port();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under mutex_ before notify_all, so a /slow handler cannot miss the wake between its
      // predicate check and its wait.
      release_ = true;
    }
    released_.notify_all();
    server_.Stop();
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Returns a copy taken under the lock, so a later request on the server's thread can overwrite
  // seen_ without racing the test.
  Seen LastSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  http::Server server_{velmo_test::LoopbackServerOptions()};
  int port_ = 0;
  std::mutex mutex_;  // guards seen_ and release_
  std::condition_variable released_;
  bool release_ = false;
  Seen seen_;
};

TEST_F(HttpSingleRequestTest, StatusOkGivesTheBody) {
  // The lower-case method still reaches the GET route.
  auto reply = common::HttpSingleRequest(Url("/ok"), "get", {}, "");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply.value(), "hello body");
}

TEST_F(HttpSingleRequestTest, OtherStatusesFailWithTheStatusLine) {
  // Error text is a fixed prefix followed by the code and the reason phrase. 404 maps to
  // kNotFound, while 500 maps to kOther.
  const std::array<std::tuple<std::string_view, std::string_view, base::ErrorKind>, 2> cases{{
      {"/fail", "服务器错误状态码为500 Internal Server Error", base::ErrorKind::kOther},
      {"/missing", "服务器错误状态码为404 Not Found", base::ErrorKind::kNotFound},
  }};
  for (const auto& [path, expected, kind] : cases) {
    auto reply = common::HttpSingleRequest(Url(path), "GET", {}, "");
    ASSERT_FALSE(reply.ok()) << path;
    EXPECT_EQ(reply.error().text(), expected);
    EXPECT_EQ(reply.error().kind(), kind) << path;
    // A failed call gives an empty value, not the error body such as "boom".
    EXPECT_EQ(reply.value(), "");
  }
}

TEST_F(HttpSingleRequestTest, HeadersGoOutUnderCanonicalNames) {
  // Keys in lower or upper case must arrive canonicalised; for example "kivra-client-time" becomes
  // "Kivra-Client-Time", and none of the original spellings reach the server.
  const std::map<std::string, std::string> headers{
      {"sign", "0123abcd"}, {"kivra-client-time", "1700000000"}, {"KIVRA-CLIENT", "pc"}};
  auto reply = common::HttpSingleRequest(Url("/echo"), "get", headers, "");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  const Seen seen = LastSeen();
  for (const char* name : {"Sign", "Kivra-Client-Time", "Kivra-Client"}) {
    EXPECT_THAT(seen.headerNames, ::testing::Contains(name));
  }
  for (const char* name : {"sign", "kivra-client-time", "KIVRA-CLIENT"}) {
    EXPECT_THAT(seen.headerNames, ::testing::Not(::testing::Contains(name)));
  }
  EXPECT_FALSE(seen.hasContentLength);  // no body on a GET without one
}

TEST_F(HttpSingleRequestTest, StreamedReplyIsReadAsItArrivesAndCutPastTheLimit) {
  // Builds a reader that copies the whole stream into `into`, captured by reference, and reports
  // no error.
  auto readAll = [](std::string& into) {
    return [&into](std::istream& in) {
      into.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return base::Error();
    };
  };
  std::string got;
  EXPECT_TRUE(common::HttpStreamRequest(Url("/ok"), "GET", {}, "", {}, readAll(got)).ok());
  EXPECT_EQ(got, "hello body");

  common::RequestOption small;
  // The limit is below the 1 MiB /big reply, so the transfer is cut with kReplyTooLarge, and the
  // reader has seen at most 1000 bytes.
  small.MaxReplyBytes = 1000;
  got.clear();
  base::Error error = common::HttpStreamRequest(Url("/big"), "GET", {}, "", small, readAll(got));
  EXPECT_EQ(error.text(), common::kReplyTooLarge);
  EXPECT_LE(got.size(), 1000u);
  // HttpSingleRequest applies the same limit and gives the same error text.
  EXPECT_EQ(common::HttpSingleRequest(Url("/big"), "GET", {}, "", small).error().text(),
            common::kReplyTooLarge);

  // A reader may stop early; its own error is the result. A failed status never reaches it.
  error = common::HttpStreamRequest(Url("/big"), "GET", {}, "", {}, [](std::istream& in) {
    // Reads one byte and returns an error; that error becomes the call's result, for example
    // "stopped at b".
    char first = 0;
    in.get(first);
    return base::Error(std::string("stopped at ") + first);
  });
  EXPECT_EQ(error.text(), "stopped at b");
  bool called = false;
  // For a 500 status, the result is the status error and the reader is never called.
  error = common::HttpStreamRequest(Url("/fail"), "GET", {}, "", {}, [&called](std::istream&) {
    called = true;
    return base::Error();
  });
  EXPECT_EQ(error.text(), "服务器错误状态码为500 Internal Server Error");
  EXPECT_FALSE(called);
}

TEST(CanonicalHeaderKey, UpperCasesTheStartOfEachWord) {
  const std::array<std::tuple<std::string_view, std::string_view>, 6> cases{{
      {"sign", "Sign"},
      {"kivra-client-time", "Kivra-Client-Time"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x--y", "X--Y"},
      {"a1-b2", "A1-B2"},
      {"", ""},
  }};
  // After the start or a '-', a letter is upper-cased and the rest are lower-cased; digits and
  // repeated '-' stay as they are, and an empty key stays empty.
  for (const auto& [key, expected] : cases) EXPECT_EQ(common::CanonicalHeaderKey(key), expected);
}

TEST_F(HttpSingleRequestTest, MethodIsUpperCasedAndBodySentAsIs) {
  // The length argument keeps the embedded NUL, giving six bytes with a NUL and a CRLF inside.
  const std::string binary("a\0b\r\nc", 6);
  const std::array<std::tuple<std::string_view, std::string, std::string_view>, 3> cases{{
      {"post", "{\"ip\":\"127.0.0.1\"}", "POST"},
      {"Post", binary, "POST"},
      {"put", "x", "PUT"},
  }};
  for (const auto& [method, body, expectedMethod] : cases) {
    auto reply = common::HttpSingleRequest(Url("/echo"), method, {}, body);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply.value(), "echo:" + body);
    const Seen seen = LastSeen();
    EXPECT_EQ(seen.method, expectedMethod);
    EXPECT_EQ(seen.body, body);
    EXPECT_FALSE(seen.hasContentType);  // no form type slipped in
  }
  // A content type given by the caller, in any case of key, is passed through.
  auto typed =
      common::HttpSingleRequest(Url("/echo"), "POST", {{"content-type", "application/json"}}, "{}");
  ASSERT_TRUE(typed.ok()) << typed.error().text();
  EXPECT_TRUE(LastSeen().hasContentType);
}

TEST_F(HttpSingleRequestTest, EmptyPostSendsNoBody) {
  // An empty POST body is echoed as just "echo:".
  auto reply = common::HttpSingleRequest(Url("/echo"), "POST", {}, "");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply.value(), "echo:");
  EXPECT_EQ(LastSeen().body, "");
}

TEST_F(HttpSingleRequestTest, HeadReturnsWithoutABody) {
  // HEAD reaches the echo route with its method upper-cased, yet the reply value stays empty.
  auto reply = common::HttpSingleRequest(Url("/echo"), "head", {}, "");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply.value(), "");
  EXPECT_EQ(LastSeen().method, "HEAD");
}

TEST_F(HttpSingleRequestTest, SlowServerHitsTheTimeLimit) {
  common::RequestOption option;
  option.Timeout = 200'000'000;  // 200 ms in nanoseconds
  auto reply = common::HttpSingleRequest(Url("/slow"), "GET", {}, "", option);
  ASSERT_FALSE(reply.ok());
  // The transport's timeout text is used, not the status-error prefix, and its kind is
  // kUnreachable like other transport failures.
  EXPECT_THAT(reply.error().text(), HasSubstr("timed out"));
  EXPECT_THAT(reply.error().text(), ::testing::Not(StartsWith("服务器错误")));
  EXPECT_EQ(reply.error().kind(), base::ErrorKind::kUnreachable);
}

TEST_F(HttpSingleRequestTest, HeaderValuesCannotSplitTheRequest) {
  // A CR LF inside a value and a space inside a name each make the call fail. The method in seen_
  // stays empty because this fixture's seen_ is fresh and no handler ran.
  auto reply = common::HttpSingleRequest(Url("/echo"), "GET", {{"sign", "x\r\nX-Injected: 1"}}, "");
  EXPECT_FALSE(reply.ok());
  auto badName = common::HttpSingleRequest(Url("/echo"), "GET", {{"bad name", "x"}}, "");
  EXPECT_FALSE(badName.ok());
  EXPECT_EQ(LastSeen().method, "");  // neither reached the server
}

// A listening socket on 127.0.0.1 that answers one connection with canned bytes.
class CannedServer {
 public:
  // Port 0 in the value-initialised address lets the system choose a free port, which getsockname
  // reads back. On any failure port_ stays 0 and no thread starts, which the tests catch with
  // ASSERT_GT.
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listening socket down before the join ends an accept still waiting when no client
  // came, so the destructor does not hang; the descriptor is closed only after Serve is done with
  // it.
  ~CannedServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Reads only until the end of the header block (or a close or error), ignores what it says,
  // sends the canned bytes once and closes. MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE.
  void Serve() {
    const int connection = ::accept(fd_, nullptr, nullptr);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(connection);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpSingleRequestStatusLine, ReasonPhraseComesFromTheReplyOrTheStandard) {
  const std::array<std::tuple<std::string_view, std::string_view>, 4> cases{{
      {"HTTP/1.1 500 Kaputt\r\n", "服务器错误状态码为500 Kaputt"},
      {"HTTP/1.1 503\r\n", "服务器错误状态码为503 Service Unavailable"},
      {"HTTP/1.1 410 \r\n", "服务器错误状态码为410 Gone"},
      {"HTTP/1.0 599 Odd Thing\r\n", "服务器错误状态码为599 Odd Thing"},
  }};
  for (const auto& [statusLine, expected] : cases) {
    // A fresh server per case. A missing or blank reason gets the standard phrase, for example 503
    // becomes "Service Unavailable", while a given phrase is kept, even for 599.
    CannedServer server(std::string(statusLine) +
                        "Content-Length: 2\r\nConnection: close\r\n\r\nno");
    ASSERT_GT(server.port(), 0);
    auto reply = common::HttpSingleRequest(
        "http://127.0.0.1:" + std::to_string(server.port()) + "/x", "GET", {}, "");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text(), expected);
  }
}

TEST(HttpSingleRequestTransport, RefusedConnectionGivesTheTransportText) {
  int port = 0;
  {
    CannedServer closed("");  // learn a free port, then let it go
    port = closed.port();
  }
  // Nothing listens on the freed port, so the connection is refused; the error carries the
  // transport text and the kind kUnreachable.
  auto reply =
      common::HttpSingleRequest("http://127.0.0.1:" + std::to_string(port) + "/", "GET", {}, "");
  ASSERT_FALSE(reply.ok());
  EXPECT_FALSE(reply.error().text().empty());
  EXPECT_THAT(reply.error().text(), ::testing::Not(StartsWith("服务器错误")));
  EXPECT_EQ(reply.error().kind(), base::ErrorKind::kUnreachable);
  // A file URL fails before any connection is made.
  auto notHttp = common::HttpSingleRequest("file:///etc/hostname", "GET", {}, "");
  EXPECT_FALSE(notHttp.ok());
  EXPECT_EQ(notHttp.error().kind(), base::ErrorKind::kOther);  // no host was asked at all
}

TEST(CurlErrorTest, TransportEndsAndStatusesMapToKinds) {
  // Codes for an unreachable peer or a broken exchange map to kUnreachable. Codes raised by the
  // caller's own callback, or by the protocol or URL, map to kOther.
  constexpr std::pair<CURLcode, base::ErrorKind> transport[] = {
      {CURLE_COULDNT_CONNECT, base::ErrorKind::kUnreachable},
      {CURLE_COULDNT_RESOLVE_HOST, base::ErrorKind::kUnreachable},
      {CURLE_OPERATION_TIMEDOUT, base::ErrorKind::kUnreachable},
      {CURLE_GOT_NOTHING, base::ErrorKind::kUnreachable},
      {CURLE_RECV_ERROR, base::ErrorKind::kUnreachable},
      {CURLE_SEND_ERROR, base::ErrorKind::kUnreachable},
      {CURLE_PARTIAL_FILE, base::ErrorKind::kUnreachable},
      {CURLE_WRITE_ERROR, base::ErrorKind::kOther},  // our own callback stopped it
      {CURLE_ABORTED_BY_CALLBACK, base::ErrorKind::kOther},
      {CURLE_UNSUPPORTED_PROTOCOL, base::ErrorKind::kOther},
      {CURLE_URL_MALFORMAT, base::ErrorKind::kOther},
  };
  for (const auto& [code, kind] : transport) {
    EXPECT_EQ(common::KindOfCurlCode(code), kind) << curl_easy_strerror(code);
    EXPECT_EQ(common::CurlError(code, "").kind(), kind) << curl_easy_strerror(code);
  }
  // With an empty detail, the text falls back to curl_easy_strerror; a non-empty detail replaces
  // it.
  EXPECT_EQ(common::CurlError(CURLE_COULDNT_CONNECT, "").text(),
            curl_easy_strerror(CURLE_COULDNT_CONNECT));
  EXPECT_EQ(common::CurlError(CURLE_COULDNT_CONNECT, "Failed to connect to 10.0.0.2").text(),
            "Failed to connect to 10.0.0.2");

  // 404 maps to kNotFound and 410 to kExpired; every other status listed, even the successful 206,
  // maps to kOther.
  constexpr std::pair<long, base::ErrorKind> statuses[] = {
      {404, base::ErrorKind::kNotFound}, {410, base::ErrorKind::kExpired},
      {400, base::ErrorKind::kOther},    {500, base::ErrorKind::kOther},
      {206, base::ErrorKind::kOther},
  };
  for (const auto& [status, kind] : statuses)
    EXPECT_EQ(common::KindOfStatus(status), kind) << status;
}

}  // namespace
