// winsock2.h before windows.h, which would otherwise bring the old winsock.h
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "platform/host.h"
#include "platform/win32.h"

namespace platform {
namespace {

// Windows sockets work only between WSAStartup and WSACleanup (counted by the system).
class WinsockUse {
 public:
  // Asks for Winsock 2.2; on failure started_ stays false and the destructor makes no matching
  // WSACleanup.
  WinsockUse() {
    WSADATA data;
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (started_) ::WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

// Owns one socket and closes it on scope exit, so each early return in GetLocalIP releases it;
// INVALID_SOCKET is held without a close.
class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
  ~UniqueSocket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

base::Error SocketError(const std::string& where, const char* call) {
  // Winsock reports through WSAGetLastError, read here right after the failed call.
  return WindowsError(where + call, "", static_cast<unsigned long>(::WSAGetLastError()));
}

}  // namespace

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  // size goes in as the buffer's 256 characters and comes back as the name's length without the
  // terminator; a name that does not fit fails and yields "".
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return Utf8(std::wstring_view(name, size));
}

base::Result<std::string> GetLocalIP(std::string_view target) {
  const std::string where = "dial udp " + std::string(target) + ":80: ";
  // Declared before the socket, so the socket is closed before WSACleanup runs.
  WinsockUse winsock;
  if (!winsock.started()) return base::Error(where + "Windows sockets unavailable");
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  if (::inet_pton(AF_INET, std::string(target).c_str(), &remote.sin_addr) != 1)
    return base::Error(where + "not an IPv4 address");

  UniqueSocket socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (socket.get() == INVALID_SOCKET) return SocketError(where, "socket");
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
    return SocketError(where, "connect");

  sockaddr_in local{};
  int length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return SocketError(where, "getsockname");
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    return SocketError(where, "inet_ntop");
  return std::string(text);
}

}  // namespace platform
