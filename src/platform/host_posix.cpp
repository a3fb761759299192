/*
 * Reports the host name and finds this machine's outbound IPv4 address by connecting a UDP socket,
 * which sends nothing, and reading back the local address the kernel chose; each failure names its
 * call after a "dial udp target:80:" prefix.
 */
#include "platform/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/unique_fd.h"

namespace platform {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and gethostname may use one byte less than it, so the name always
  // ends in a NUL, even when cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

base::Result<std::string> GetLocalIP(std::string_view target) {
  const std::string where = "dial udp " + std::string(target) + ":80: ";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  if (::inet_pton(AF_INET, std::string(target).c_str(), &remote.sin_addr) != 1)
    return base::Error(where + "not an IPv4 address");

  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return base::Error(where + "socket: " + std::strerror(errno));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
    return base::Error(where + "connect: " + std::strerror(errno));

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return base::Error(where + "getsockname: " + std::strerror(errno));
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
    return base::Error(where + "inet_ntop: " + std::strerror(errno));
  return std::string(text);
}

}  // namespace platform
