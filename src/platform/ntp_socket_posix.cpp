/*
 * POSIX versions of the UDP calls under the clock check. Each lookup gives an IPv4 address in
 * network byte order, either from dotted text or from the resolver. A Connection holds a socket
 * connected to one server, so Send and Receive need no address. Close, run by the destructor and
 * by move assignment, closes socket_ and leaves it at -1.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ntp_socket.h"

namespace platform::ntp_socket {

std::optional<uint32_t> NumericIPv4(const std::string& host) {
  in_addr address{};
  // inet_pton accepts only dotted decimal IPv4, so a host name gives nullopt and goes to
  // LookUpIPv4. The s_addr it fills is already in network byte order.
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

base::Result<uint32_t> LookUpIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  uint32_t found = 0;
  // Only the first IPv4 result is used. A success with no usable entry becomes EAI_NONAME, so the
  // caller still gets the resolver's wording for a missing host.
  if (status == 0 && list && list->ai_addr) {
    found = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  } else if (status == 0) {
    status = EAI_NONAME;
  }
  if (list) ::freeaddrinfo(list);
  if (status != 0) return base::Error(::gai_strerror(status));
  return found;
}

void Connection::Close() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
  socket_ = -1;
}

base::Result<Connection> Connection::Open(uint32_t address, uint16_t port,
                                          const std::string& where) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = address;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error("ntp: socket: " + std::string(std::strerror(errno)));
  // The socket is wrapped before connect, so a failed connect still closes the descriptor through
  // the destructor.
  Connection connection(fd, where);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
    return base::Error("ntp: " + where + ": " + std::strerror(errno));
  return connection;
}

base::Error Connection::Send(const unsigned char* data, std::size_t size) {
  if (::send(static_cast<int>(socket_), data, size, 0) != static_cast<ssize_t>(size))
    return base::Error("ntp: send to " + where_ + ": " + std::strerror(errno));
  return {};
}

base::Result<std::size_t> Connection::Receive(unsigned char* data, std::size_t size,
                                              std::chrono::milliseconds wait) {
  pollfd waiting{static_cast<int>(socket_), POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(wait.count()));
  // An interrupted wait counts as no datagram; the caller decides whether time is left to wait
  // again.
  if (ready < 0 && errno == EINTR) return std::size_t{0};
  if (ready < 0) return base::Error("ntp: poll: " + std::string(std::strerror(errno)));
  if (ready == 0) return std::size_t{0};
  // A datagram longer than `size` is cut to `size` bytes. On the connected socket, a refusal from
  // the server's port shows up here as a failing recv.
  const ssize_t n = ::recv(static_cast<int>(socket_), data, size, 0);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return std::size_t{0};
    return base::Error("ntp: " + where_ + ": " + std::strerror(errno));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace platform::ntp_socket
