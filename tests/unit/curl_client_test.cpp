#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lanHttp/download/transport.h"

namespace {

using lanHttp::download::CurlDownloadClient;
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

class IgnoringReceiver : public lanHttp::download::DataReceiver {
 public:
  bool OnReply(long) override { return true; }
  bool OnData(const char*, size_t) override { return true; }
  bool KeepWaiting() override { return true; }
};

// A serving host that is gone is told apart from other failures: the reason a download that
// cannot start reports.
TEST(CurlClientTest, AHostThatRefusesIsUnreachable) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/request/file";
  CurlDownloadClient client;

  const auto head = client.Head(url, {}, 5, [] { return true; });
  EXPECT_FALSE(head.replied);
  EXPECT_EQ(head.error.kind(), base::ErrorKind::kUnreachable) << head.error.text();
  EXPECT_FALSE(head.error.text().empty());

  IgnoringReceiver receiver;
  const auto post = client.Post(url, {}, "{}", 5, receiver);
  EXPECT_EQ(post.end, DataEnd::kNoReply);
  EXPECT_EQ(post.error.kind(), base::ErrorKind::kUnreachable) << post.error.text();
}

}  // namespace
