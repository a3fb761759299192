// POSIX side of file_send.h: sendfile(2) until the socket would block, then an Asio wait for
// writability, then sendfile again. No thread waits and no buffer holds file bytes.
#include "http/file_send.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

namespace http {

namespace {

// Bytes sent in one turn before the send yields to the other connections of its I/O thread;
// a fast reader on loopback could otherwise keep the thread to itself.
constexpr int64_t kBytesPerTurn = 4 * 1024 * 1024;

class FileSend : public std::enable_shared_from_this<FileSend> {
 public:
  FileSend(boost::asio::ip::tcp::socket& socket, FileRange range, FileSendCallbacks callbacks)
      : socket_(socket),
        file_(range.file),
        at_(static_cast<off_t>(range.offset)),
        left_(range.length),
        callbacks_(std::move(callbacks)) {}

  void Turn() {
    // Closed while this turn waited in the queue: its descriptor may already be another's.
    if (!socket_.is_open()) return Done(base::Error("file send: the connection closed"));
    int64_t turn = 0;
    while (left_ > 0) {
      if (turn >= kBytesPerTurn) {
        boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Turn(); });
        return;
      }
      const ssize_t n = ::sendfile(socket_.native_handle(), file_, &at_,
                                   static_cast<std::size_t>(std::min(left_, kBytesPerTurn)));
      if (n > 0) {
        left_ -= n;
        turn += n;
        callbacks_.moved(static_cast<std::size_t>(n));
      } else if (n == 0) {
        return Done(base::Error("the file ended before its range"));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        socket_.async_wait(boost::asio::socket_base::wait_write,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                             if (ec) return self->Done(base::Error("file send: " + ec.message()));
                             self->Turn();
                           });
        return;
      } else if (errno != EINTR) {
        return Done(base::Error(std::string("file send: ") + std::strerror(errno)));
      }
    }
    Done({});
  }

 private:
  void Done(base::Error error) {
    auto done = std::move(callbacks_.done);
    callbacks_ = {};
    if (done) done(std::move(error));
  }

  boost::asio::ip::tcp::socket& socket_;
  const int file_;
  off_t at_;
  int64_t left_;
  FileSendCallbacks callbacks_;
};

}  // namespace

void HoldPartialSegments(boost::asio::ip::tcp::socket& socket, bool hold) {
  const int value = hold ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void AsyncSendFileRange(boost::asio::ip::tcp::socket& socket, FileRange range,
                        FileSendCallbacks callbacks) {
  // The first turn runs from the executor too, so `done` never runs inside this call.
  auto send = std::make_shared<FileSend>(socket, range, std::move(callbacks));
  boost::asio::post(socket.get_executor(), [send] { send->Turn(); });
}

}  // namespace http
