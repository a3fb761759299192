// Pieces for tests that talk to a real peer service on 127.0.0.1 byte by byte, so that what is
// on the wire is exactly what the test wrote and read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"
#include "lanHttp/lan_http.h"
#include "loopback_server.h"
#include "platform/unique_fd.h"

namespace velmo_test {

// A TCP connection to 127.0.0.1:port; an empty descriptor when the connect failed.
// `receiveBuffer` > 0 sets the socket's receive buffer first, so a reader that stops reading
// fills its window quickly. `from`, when given, is the loopback address it comes from
// (127.0.0.2, ...), so one test can be several clients.
inline platform::UniqueFd ConnectLoopback(int port, int receiveBuffer = 0,
                                          const char* from = nullptr) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (receiveBuffer > 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
      return {};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.Reset();
  return fd;
}

// Writes all of `bytes`; false when the peer stopped taking them.
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes the connection or `patience` passes without a byte.
inline std::string ReadUntilClosed(int fd, std::chrono::milliseconds patience) {
  timeval limit{static_cast<time_t>(patience.count() / 1000),
                static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    received.append(buffer, static_cast<size_t>(n));
  return received;
}

// Answers one connection on 127.0.0.1 with `reply` once the request's header is in; then closes
// it, or (with `holdOpen`) keeps it open, silent, until the client goes. For clients' tests: a
// peer that says exactly this and no more. With `trickle`, the reply goes out that many bytes
// at a time, `pause` apart.
class OneReplyServer {
 public:
  explicit OneReplyServer(std::string reply, bool holdOpen = true, size_t trickle = 0,
                          std::chrono::milliseconds pause = {}) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), holdOpen, trickle, pause] {
      platform::UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
      }
      const size_t step = trickle > 0 ? trickle : reply.size();
      for (size_t at = 0; at < reply.size(); at += step) {
        if (at > 0) std::this_thread::sleep_for(pause);
        SendAll(connection.get(), std::string_view(reply).substr(at, step));
      }
      if (holdOpen)
        while (::recv(connection.get(), buffer, sizeof buffer, 0) > 0) {
        }
    });
  }
  ~OneReplyServer() { thread_.join(); }
  OneReplyServer(const OneReplyServer&) = delete;
  OneReplyServer& operator=(const OneReplyServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A peer service on 127.0.0.1 with ephemeral ports and no request log.
inline lanHttp::LanHttpOptions LoopbackServiceOptions(std::string runPath,
                                                      std::string_view signKey) {
  lanHttp::LanHttpOptions options;
  options.RunPath = std::move(runPath);
  options.signKey = std::string(signKey);
  options.bindAddress = "127.0.0.1";
  options.apiPort = 0;
  options.pagePort = 0;
  options.logRequests = false;
  return options;
}

}  // namespace velmo_test
