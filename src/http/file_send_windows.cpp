// Windows side of file_send.h: TransmitFile sends the range from the file's cache to the socket
// as one overlapped operation of the socket's I/O completion port (pieces of at most 1 GiB);
// its completion arrives on the socket's executor. No thread waits and no buffer holds file
// bytes. The offset in the OVERLAPPED says where in the file each piece starts.
#include "http/file_send.h"

// winsock2.h before windows.h (through Asio), mswsock.h for TransmitFile.
#include <mswsock.h>
#include <winsock2.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include "platform/win32.h"

namespace http {

namespace {

// TransmitFile takes at most 2^31 - 2 bytes a call; pieces of 1 GiB also give the progress
// deadline news now and then on a slow link.
constexpr int64_t kBytesPerPiece = int64_t{1} << 30;

class FileSend : public std::enable_shared_from_this<FileSend> {
 public:
  FileSend(boost::asio::ip::tcp::socket& socket, FileRange range, FileSendCallbacks callbacks)
      : socket_(socket),
        file_(static_cast<HANDLE>(platform::HandleOf(range.file))),
        at_(range.offset),
        left_(range.length),
        callbacks_(std::move(callbacks)) {}

  void Piece() {
    if (!socket_.is_open()) return Done(base::Error("file send: the connection closed"));
    if (left_ <= 0) return Done({});
    const auto piece = static_cast<DWORD>(std::min(left_, kBytesPerPiece));
    boost::asio::windows::overlapped_ptr overlapped(
        socket_.get_executor(),
        [self = shared_from_this(), piece](const boost::system::error_code& ec, std::size_t sent) {
          self->Sent(ec, sent, piece);
        });
    OVERLAPPED* at = overlapped.get();
    at->Offset = static_cast<DWORD>(static_cast<uint64_t>(at_));
    at->OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at_) >> 32);
    if (!::TransmitFile(socket_.native_handle(), file_, piece, 0, at, nullptr, 0)) {
      const DWORD error = ::WSAGetLastError();
      if (error != ERROR_IO_PENDING && error != WSA_IO_PENDING) {
        overlapped.complete(boost::system::error_code(static_cast<int>(error),
                                                      boost::asio::error::get_system_category()),
                            0);
        return;
      }
    }
    overlapped.release();  // the completion port owns the operation now
  }

 private:
  void Sent(const boost::system::error_code& ec, std::size_t sent, DWORD asked) {
    if (ec) return Done(base::Error("file send: " + ec.message()));
    if (sent > 0) {
      at_ += static_cast<int64_t>(sent);
      left_ -= static_cast<int64_t>(sent);
      callbacks_.moved(sent);
    }
    // TransmitFile sends a whole piece unless the file ends first.
    if (sent < asked) return Done(base::Error("the file ended before its range"));
    Piece();
  }

  void Done(base::Error error) {
    auto done = std::move(callbacks_.done);
    callbacks_ = {};
    if (done) done(std::move(error));
  }

  boost::asio::ip::tcp::socket& socket_;
  const HANDLE file_;
  int64_t at_;
  int64_t left_;
  FileSendCallbacks callbacks_;
};

}  // namespace

// TransmitFile sends whole buffers of the file; there is nothing to hold.
void HoldPartialSegments(boost::asio::ip::tcp::socket&, bool) {}

void AsyncSendFileRange(boost::asio::ip::tcp::socket& socket, FileRange range,
                        FileSendCallbacks callbacks) {
  // The first piece starts from the executor too, so `done` never runs inside this call.
  auto send = std::make_shared<FileSend>(socket, range, std::move(callbacks));
  boost::asio::post(socket.get_executor(), [send] { send->Piece(); });
}

}  // namespace http
