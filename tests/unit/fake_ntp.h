// A time server for tests: answers SNTP requests on 127.0.0.1 (ephemeral UDP port) with its
// clock shifted by a fixed offset, or misbehaves on purpose.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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

// A UDP socket bound to an ephemeral port of 127.0.0.1, on either system's sockets.
class LoopbackUdp {
 public:
  LoopbackUdp() {
#ifdef _WIN32
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("no Windows sockets");
#endif
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ == kNone ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Close();
      throw std::runtime_error("fake NTP server: cannot bind 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackUdp() {
    Close();
#ifdef _WIN32
    ::WSACleanup();
#endif
  }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  uint16_t port() const {
    return port_;
  }
  void Close() {
    if (socket_ == kNone) return;
#ifdef _WIN32
    ::closesocket(socket_);
#else
    ::close(socket_);
#endif
    socket_ = kNone;
  }
  // True when a datagram waits within `ms` milliseconds.
  bool Readable(int ms) const {
#ifdef _WIN32
    WSAPOLLFD waiting{};
    waiting.fd = socket_;
    waiting.events = POLLRDNORM;
    return ::WSAPoll(&waiting, 1, ms) > 0;
#else
    pollfd waiting{socket_, POLLIN, 0};
    return ::poll(&waiting, 1, ms) > 0;
#endif
  }
  // One datagram and its sender; the count read, negative on failure.
  int ReceiveFrom(unsigned char* data, size_t size, sockaddr_in& from) const {
    socklen_t length = sizeof from;
    return static_cast<int>(::recvfrom(socket_, reinterpret_cast<char*>(data),
                                       static_cast<int>(size), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length));
  }
  void SendTo(const unsigned char* data, size_t size, const sockaddr_in& to) const {
    ::sendto(socket_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket kNone = INVALID_SOCKET;
#else
  using Socket = int;
  static constexpr Socket kNone = -1;
#endif
  Socket socket_ = kNone;
  uint16_t port_ = 0;
};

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
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeNtpServer() {
    stop_ = true;
    thread_.join();
  }

  FakeNtpServer(const FakeNtpServer&) = delete;
  FakeNtpServer& operator=(const FakeNtpServer&) = delete;

  uint16_t port() const { return socket_.port(); }
  int requests() const { return requests_; }
  unsigned char lastRequestFirstByte() const { return firstByte_; }

 private:
  static void Put(unsigned char* p, uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) p[i] = static_cast<unsigned char>(value);
  }

  void Serve() {
    while (!stop_) {
      if (!socket_.Readable(20)) continue;
      std::array<unsigned char, 512> request{};
      sockaddr_in client{};
      if (socket_.ReceiveFrom(request.data(), request.size(), client) < 48) continue;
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
      socket_.SendTo(reply.data(), size, client);
    }
  }

  const Options options_;
  LoopbackUdp socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<unsigned char> firstByte_{0};
  std::thread thread_;
};

}  // namespace velmo_test
