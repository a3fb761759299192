// The download routines' network client against peers on 127.0.0.1: the server core for real
// replies, and a scripted socket for peers that stall or break off.
#include "lanHttp/download_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "loopback_http.h"
#include "platform/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using lanHttp::HttpDownloadClient;
using lanHttp::download::DataEnd;

// A loopback port nobody listens at: bound once to learn a free one, then closed.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ADD_FAILURE() << "no loopback port";
  ::close(fd);
  return ntohs(address.sin_port);
}

// The address a download asks for, at a one-reply server.
std::string UrlOf(const velmo_test::OneReplyServer& peer) {
  return "http://127.0.0.1:" + std::to_string(peer.port()) + "/request/file";
}

// Collects a reply as a routine would, optionally slowly, and answers the stop checks.
class CollectingReceiver : public lanHttp::download::DataReceiver {
 public:
  bool OnReply(long status) override {
    status_ = status;
    return status == acceptedStatus;
  }
  bool OnData(const char* data, size_t size) override {
    if (slowFirstPiece && pieces_ == 0) std::this_thread::sleep_for(500ms);
    ++pieces_;
    body_.append(data, size);
    largestPiece_ = std::max(largestPiece_, size);
    return true;
  }
  bool KeepWaiting() override {
    ++waits_;
    return !(stopAfterData && !body_.empty());
  }

  long acceptedStatus = 200;
  bool slowFirstPiece = false;
  bool stopAfterData = false;  // a stop request that comes once some data is in
  long status_ = 0;
  int pieces_ = 0;
  int waits_ = 0;
  size_t largestPiece_ = 0;
  std::string body_;
};

// A file route that honours "Range: bytes=N-" the way the peer API does for downloads.
class DownloadClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 23);
    server_.Route("POST", "/request/file",
                  [this](const http::Request& request, http::Response& response) {
                    const std::string range(request.Header("Range"));
                    {
                      std::lock_guard lock(mutex_);
                      ranges_.push_back(range);
                      userAgents_.push_back(std::string(request.Header("User-Agent")));
                      bodies_.push_back(request.body);
                    }
                    const size_t from = range.empty() ? 0 : std::stoul(range.substr(6));
                    response.SetContent(content_.substr(std::min(from, content_.size())),
                                        "application/octet-stream");
                  });
    server_.Route("HEAD", "/request/file", [this](const http::Request&, http::Response& response) {
      response.AddHeader("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
      response.AddHeader("Content-Length", std::to_string(content_.size()));
    });
    ASSERT_FALSE(server_.Start());
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/request/file";
  }

  std::string content_ = std::string(8 << 20, '\0');
  http::Server server_{velmo_test::LoopbackServerOptions()};
  std::mutex mutex_;  // guards the members below
  std::vector<std::string> ranges_;
  std::vector<std::string> userAgents_;
  std::vector<std::string> bodies_;
  HttpDownloadClient client_;
};

TEST_F(DownloadClientTest, ResumesFromTheRangeAndHandsTheBodyOverInOrder) {
  for (const size_t offset : {size_t{0}, size_t{5}, size_t{3} << 20}) {
    CollectingReceiver receiver;
    const auto outcome = client_.Post(
        Url(), {{"range", "bytes=" + std::to_string(offset) + "-"}, {"user-agent", "v1"}},
        "{\"shareId\":7}", 30, receiver);
    EXPECT_EQ(outcome.end, DataEnd::kComplete) << outcome.error.text();
    EXPECT_EQ(receiver.status_, 200);
    EXPECT_TRUE(receiver.body_ == content_.substr(offset)) << offset;
    EXPECT_LE(receiver.largestPiece_, HttpDownloadClient::kPieceBytes);
  }
  std::lock_guard lock(mutex_);
  EXPECT_EQ(ranges_, (std::vector<std::string>{"bytes=0-", "bytes=5-", "bytes=3145728-"}));
  EXPECT_EQ(userAgents_.back(), "v1");
  EXPECT_EQ(bodies_.back(), "{\"shareId\":7}");
}

TEST_F(DownloadClientTest, ASlowReceiverGetsEveryByteInLargePieces) {
  CollectingReceiver receiver;
  receiver.slowFirstPiece = true;  // the queue fills and holds the reading meanwhile
  const auto outcome = client_.Post(Url(), {}, "{}", 30, receiver);
  EXPECT_EQ(outcome.end, DataEnd::kComplete) << outcome.error.text();
  EXPECT_TRUE(receiver.body_ == content_);
  // Pieces gathered while the receiver was busy are handed over together, not read by read.
  EXPECT_LT(receiver.pieces_, static_cast<int>(content_.size() / (64 * 1024)));
}

TEST_F(DownloadClientTest, HeadGivesTheFileHeadersAndAWrongStatusIsRefused) {
  const auto head = client_.Head(Url(), {}, 30, [] { return true; });
  ASSERT_TRUE(head.replied) << head.error.text();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.lastModified, "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(head.contentLength, std::to_string(content_.size()));

  CollectingReceiver receiver;
  receiver.acceptedStatus = 206;  // a routine refuses what it did not ask for
  const auto outcome = client_.Post(Url(), {}, "{}", 30, receiver);
  EXPECT_EQ(outcome.end, DataEnd::kAbandoned);
  EXPECT_EQ(receiver.status_, 200);
  EXPECT_TRUE(receiver.body_.empty());
}

// A serving host that is gone is told apart from other failures: the reason a download that
// cannot start reports.
TEST(DownloadClientUnreachable, AHostThatRefusesIsUnreachable) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/request/file";
  HttpDownloadClient client;

  const auto head = client.Head(url, {}, 5, [] { return true; });
  EXPECT_FALSE(head.replied);
  EXPECT_EQ(head.error.kind(), base::ErrorKind::kUnreachable) << head.error.text();
  EXPECT_FALSE(head.error.text().empty());

  CollectingReceiver receiver;
  const auto post = client.Post(url, {}, "{}", 5, receiver);
  EXPECT_EQ(post.end, DataEnd::kNoReply);
  EXPECT_EQ(post.error.kind(), base::ErrorKind::kUnreachable) << post.error.text();
}

TEST(DownloadClientBrokenReply, ABodyCutShortFailsAsUnreachable) {
  velmo_test::OneReplyServer peer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this",
                                  /*holdOpen=*/false);
  HttpDownloadClient client;
  CollectingReceiver receiver;
  const auto outcome = client.Post(UrlOf(peer), {}, "{}", 30, receiver);
  EXPECT_EQ(outcome.end, DataEnd::kFailed);
  EXPECT_EQ(outcome.error.kind(), base::ErrorKind::kUnreachable) << outcome.error.text();
  EXPECT_EQ(receiver.body_, "only this");  // what came is kept: the resume starts after it
}

// The peer sends a little and goes silent: a stop request ends the exchange at the next
// check, long before the stall limit.
TEST(DownloadClientStop, AStopDuringAStalledBodyEndsTheExchange) {
  velmo_test::OneReplyServer peer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst",
                                  /*holdOpen=*/true);
  HttpDownloadClient client;
  CollectingReceiver receiver;
  receiver.stopAfterData = true;
  const auto outcome = client.Post(UrlOf(peer), {}, "{}", 600, receiver);
  EXPECT_EQ(outcome.end, DataEnd::kAbandoned);
  EXPECT_EQ(receiver.body_, "first");
  EXPECT_GE(receiver.waits_, 1);
}

TEST(DownloadClientStop, AStopWhileTheHeaderIsAwaitedEndsTheHeaderRequest) {
  velmo_test::OneReplyServer peer(
      "", /*holdOpen=*/true);  // accepts, reads the request, answers nothing
  HttpDownloadClient client;
  std::atomic<int> asked{0};
  const auto head = client.Head(UrlOf(peer), {}, 600, [&asked] { return ++asked < 2; });
  EXPECT_FALSE(head.replied);
  EXPECT_EQ(asked.load(), 2);
}

}  // namespace
