// What the clock check's connection does the same on every system: owning its socket, which
// only Close (ntp_socket_posix.cpp, ntp_socket_windows.cpp) knows how to give back.
#include "platform/ntp_socket.h"

#include <utility>

namespace platform::ntp_socket {

Connection::Connection(std::intptr_t socket, std::string where)
    : socket_(socket), where_(std::move(where)) {}

Connection::Connection(Connection&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), where_(std::move(other.where_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    socket_ = std::exchange(other.socket_, -1);
    where_ = std::move(other.where_);
  }
  return *this;
}

Connection::~Connection() {
  Close();
}

}  // namespace platform::ntp_socket
