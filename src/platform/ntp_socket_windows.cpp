// winsock2.h before windows.h, which would otherwise bring the old winsock.h
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "platform/ntp_socket.h"
#include "platform/win32.h"

namespace platform::ntp_socket {
namespace {

// Windows sockets work only after WSAStartup. The clock check may run at any time in the
// program's life, so its use is taken once and kept until the process ends.
bool WinsockStarted() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::string Reason(int code) {
  return WindowsError("", "", static_cast<unsigned long>(code)).text().substr(2);
}

}  // namespace

std::optional<uint32_t> NumericIPv4(const std::string& host) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

base::Result<uint32_t> LookUpIPv4(const std::string& host) {
  if (!WinsockStarted()) return base::Error("Windows sockets are not available");
  addrinfoW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfoW* list = nullptr;
  const int status = ::GetAddrInfoW(Wide(host).c_str(), nullptr, &hints, &list);
  if (status != 0) return base::Error(Reason(status));
  uint32_t found = 0;
  const bool any = list != nullptr && list->ai_addr != nullptr;
  if (any) found = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  if (list) ::FreeAddrInfoW(list);
  if (!any) return base::Error(Reason(WSAHOST_NOT_FOUND));
  return found;
}

void Connection::Close() {
  if (socket_ != -1) ::closesocket(static_cast<SOCKET>(socket_));
  socket_ = -1;
}

base::Result<Connection> Connection::Open(uint32_t address, uint16_t port,
                                          const std::string& where) {
  if (!WinsockStarted()) return base::Error("ntp: Windows sockets are not available");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = address;
  // Not inherited by programs this one starts (the counterpart of SOCK_CLOEXEC).
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return base::Error("ntp: socket: " + Reason(::WSAGetLastError()));
  Connection connection(static_cast<std::intptr_t>(socket), where);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
    return base::Error("ntp: " + where + ": " + Reason(::WSAGetLastError()));
  return connection;
}

base::Error Connection::Send(const unsigned char* data, std::size_t size) {
  const int sent = ::send(static_cast<SOCKET>(socket_), reinterpret_cast<const char*>(data),
                          static_cast<int>(size), 0);
  if (sent != static_cast<int>(size))
    return base::Error("ntp: send to " + where_ + ": " + Reason(::WSAGetLastError()));
  return {};
}

base::Result<std::size_t> Connection::Receive(unsigned char* data, std::size_t size,
                                              std::chrono::milliseconds wait) {
  WSAPOLLFD waiting{};
  waiting.fd = static_cast<SOCKET>(socket_);
  waiting.events = POLLRDNORM;
  const int ready = ::WSAPoll(&waiting, 1, static_cast<INT>(wait.count()));
  if (ready == SOCKET_ERROR) return base::Error("ntp: poll: " + Reason(::WSAGetLastError()));
  if (ready == 0) return std::size_t{0};
  const int n = ::recv(static_cast<SOCKET>(socket_), reinterpret_cast<char*>(data),
                       static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    // A datagram larger than the buffer is not a reply to this request.
    if (error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEMSGSIZE) return std::size_t{0};
    // On a UDP socket Windows reports the port's refusal (ICMP port unreachable) as a reset.
    if (error == WSAECONNRESET) return base::Error("ntp: " + where_ + ": connection refused");
    return base::Error("ntp: " + where_ + ": " + Reason(error));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace platform::ntp_socket
