// Sending a range of an open file on a connected socket without holding a thread. One
// interface, one implementation per system: on POSIX the bytes go by non-blocking sendfile(2)
// each time the socket can take more (file_send_posix.cpp); on Windows the range goes to
// TransmitFile as an overlapped operation whose completion the socket's executor runs
// (file_send_windows.cpp). Only the server core includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace http {

struct FileRange {
  int file = -1;  // open for reading; must stay open until `done` has run
  int64_t offset = 0;
  int64_t length = 0;
};

struct FileSendCallbacks {
  // Bytes that have left for the socket, each time some have; drives the progress deadline.
  std::function<void(std::size_t bytes)> moved;
  // Once, on the socket's executor: no error when the whole range was sent; an error when the
  // file ended early, the socket failed or was closed (closing is how a send is cancelled).
  std::function<void(base::Error)> done;
};

// While held, the socket sends only full segments: a reply's header goes out with the first of
// its file's bytes, and each piece of the file leaves no short segment behind it. Releasing it
// sends what is left at once. Where the system has no such hold, nothing happens.
void HoldPartialSegments(boost::asio::ip::tcp::socket& socket, bool hold);

// Starts the send and returns at once. The socket must be non-blocking, stay alive until
// `done` runs, and carry no other write meanwhile.
void AsyncSendFileRange(boost::asio::ip::tcp::socket& socket, FileRange range,
                        FileSendCallbacks callbacks);

}  // namespace http
