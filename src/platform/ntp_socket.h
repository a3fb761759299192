// The UDP calls under the clock check (ntp.cpp), one implementation per system
// (ntp_socket_posix.cpp, ntp_socket_windows.cpp). Addresses are IPv4 in network byte order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace platform::ntp_socket {

// The address written as dotted text in `host`; nullopt when it is not one.
std::optional<uint32_t> NumericIPv4(const std::string& host);

// The first IPv4 address the system's resolver gives for `host`; the error is the resolver's
// reason. Blocks for as long as the lookup takes: the caller bounds it.
base::Result<uint32_t> LookUpIPv4(const std::string& host);

// A UDP socket connected to one server, so that only its datagrams arrive and a closed port
// shows as an error. Closed on destruction; one thread at a time.
class Connection {
 public:
  // `where` ("host:port") goes into the error texts.
  static base::Result<Connection> Open(uint32_t address, uint16_t port, const std::string& where);

  Connection() = default;  // no socket; only for holding a result
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends one datagram whole.
  base::Error Send(const unsigned char* data, std::size_t size);
  // Waits at most `wait` for one datagram and reads it into `data`: its size, or 0 when none
  // came (or the wait was interrupted). A refused port is an error.
  base::Result<std::size_t> Receive(unsigned char* data, std::size_t size,
                                    std::chrono::milliseconds wait);

 private:
  Connection(std::intptr_t socket, std::string where);
  void Close();

  std::intptr_t socket_ = -1;  // a descriptor, or a SOCKET on Windows; -1 for none
  std::string where_;
};

}  // namespace platform::ntp_socket
