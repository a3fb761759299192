// A time server for tests: answers SNTP requests on 127.0.0.1 (ephemeral UDP port) with its
// clock shifted by a fixed offset, or misbehaves on purpose.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/ntp.h"

namespace velmo_test {

class FakeNtpServer {
 public:
  enum class Reply {
    kGood,
    kSilent,          // reads requests, never answers
    kClientMode,      // mode 3 instead of 4
    kVersion2,        // unsupported version
    kKissOfDeath,     // stratum 0, "RATE"
    kUnsynchronised,  // leap indicator 3
    kWrongOrigin,     // origin does not echo our transmit value
    kShort,           // 40 bytes
    kNoTimestamps,    // receive and transmit timestamps zero
  };

  struct Options {
    std::chrono::nanoseconds offset{0};  // added to `now` in every answer
    Reply reply = Reply::kGood;
    // The server's clock; empty: the system clock. Share one stopped clock with the client
    // to make the measured offset exact.
    std::function<std::chrono::system_clock::time_point()> now;
  };

  explicit FakeNtpServer(Options options) : options_(std::move(options)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("fake NTP server: cannot bind 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeNtpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  FakeNtpServer(const FakeNtpServer&) = delete;
  FakeNtpServer& operator=(const FakeNtpServer&) = delete;

  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  unsigned char lastRequestFirstByte() const { return firstByte_; }

 private:
  static void Put(unsigned char* p, uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) p[i] = static_cast<unsigned char>(value);
  }

  void Serve() {
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      std::array<unsigned char, 512> request{};
      sockaddr_in client{};
      socklen_t length = sizeof client;
      const ssize_t n = ::recvfrom(fd_, request.data(), request.size(), 0,
                                   reinterpret_cast<sockaddr*>(&client), &length);
      if (n < 48) continue;
      ++requests_;
      firstByte_ = request[0];
      if (options_.reply == Reply::kSilent) continue;

      const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
      const uint64_t stamp = platform::ToNtpTimestamp(now + options_.offset);
      std::array<unsigned char, 48> reply{};
      int leap = 0, version = 4, mode = 4, stratum = 2;
      switch (options_.reply) {
        case Reply::kClientMode:
          mode = 3;
          break;
        case Reply::kVersion2:
          version = 2;
          break;
        case Reply::kKissOfDeath:
          stratum = 0;
          break;
        case Reply::kUnsynchronised:
          leap = 3;
          break;
        default:
          break;
      }
      reply[0] = static_cast<unsigned char>(leap << 6 | version << 3 | mode);
      reply[1] = static_cast<unsigned char>(stratum);
      if (stratum == 0) std::copy_n("RATE", 4, reply.begin() + 12);
      Put(reply.data() + 16, stamp);                             // reference
      std::copy_n(request.begin() + 40, 8, reply.begin() + 24);  // origin
      if (options_.reply == Reply::kWrongOrigin) reply[31] ^= 1;
      if (options_.reply != Reply::kNoTimestamps) {
        Put(reply.data() + 32, stamp);  // receive
        Put(reply.data() + 40, stamp);  // transmit
      }
      const size_t size = options_.reply == Reply::kShort ? 40 : reply.size();
      ::sendto(fd_, reply.data(), size, 0, reinterpret_cast<sockaddr*>(&client), length);
    }
  }

  const Options options_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<unsigned char> firstByte_{0};
  std::thread thread_;
};

}  // namespace velmo_test
