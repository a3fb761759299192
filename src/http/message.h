// The request and reply of the program's HTTP server core, free of any HTTP library, so that
// handlers and their tests include only this small header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/stream_channel.h"
#include "platform/unique_fd.h"

namespace http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to letter case.
bool SameName(std::string_view a, std::string_view b);

// "kivra-client-time" -> "Kivra-Client-Time": the first letter and every letter after '-'
// upper-case, the other letters lower-case.
std::string CanonicalHeaderKey(std::string_view key);

// The standard reason phrase of a status code ("Not Found"), "" for an unknown code.
std::string_view StatusReasonPhrase(int code);

struct Request {
  std::string method;         // as sent ("GET", "PROPFIND", ...)
  std::string target;         // as sent: path and query
  std::string path;           // percent-decoded path, without the query
  std::string query;          // raw text after "?", without it
  Fields headers;             // in arrival order
  std::string remoteAddress;  // the connection's peer, IPv4 mapped addresses reduced
  std::string localAddress;   // this host's address the client connected to, likewise
  // The body of a route that takes it whole (empty for a streaming route and for a request
  // without one). A POST without Content-Length or chunked framing has an empty body.
  std::string body;
  // The part of the path after a prefix route's prefix.
  std::string pathRest;
  // Set when the server stops; long handlers poll it to end early. Never null in a handler.
  const std::atomic<bool>* stopping = nullptr;

  // The first header of that name; empty text when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // A query parameter, "+" and percent escapes decoded; nullopt when absent.
  std::optional<std::string> Param(std::string_view name) const;
  bool Stopping() const { return stopping && stopping->load(); }
};

// What a reply sends after its header: nothing, `body`, a range of an open file (sent
// zero-copy) or a stream of pieces (server-sent events). The handler only describes the
// reply; the server writes it on its I/O threads, so a slow reader holds no worker.
struct Response {
  int status = 200;
  // Written in this order and spelling; nothing is added except "Content-Length" (when the
  // handler set none and the reply is not a stream), "Transfer-Encoding: chunked" for a
  // stream, and "Connection: close" when the connection ends after this reply. CR, LF and
  // NUL bytes are dropped from names and values, so no value can start a header of its own.
  Fields headers;
  std::string body;

  // A file reply: `fileLength` bytes of `file` from `fileOffset`.
  platform::UniqueFd file;
  int64_t fileOffset = 0;
  int64_t fileLength = 0;

  // A stream reply: the connection writes what producers push into `stream` (one chunk per
  // take) until the channel is closed; a reader that falls behind is dropped. When the
  // stream has been quiet for `streamIdleInterval` (0: never), `streamIdlePiece` is written
  // so that the reader sees the connection live. `streamDone` runs once when the stream
  // ends, however it ends, on a server thread.
  std::shared_ptr<StreamChannel> stream;
  std::chrono::milliseconds streamIdleInterval{0};
  std::string streamIdlePiece;
  std::function<void()> streamDone;

  // The connection ends after this reply (a handler that left a body unread says so).
  bool close = false;
  // Shown in the request log line, never sent.
  std::string error;

  // Replaces the first header of that name, or appends it.
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  std::string_view Header(std::string_view name) const;
  void SetContent(std::string content, std::string contentType);
};

// How a streamed request body ended, as its sink is told.
enum class BodyEnd {
  kComplete,   // every byte arrived and every Write took its piece
  kRefused,    // a Write returned an error; the rest of the body stays unread
  kMalformed,  // broken framing, or more bytes than the route takes; the rest stays unread
};

// Takes a streaming route's body piece by piece as it arrives. The server calls it on its
// workers, one call at a time and in body order, never while waiting for the client: the
// I/O thread reads a piece, stops reading while Write runs, and reads on once it returns,
// so a slow Write slows the sender through TCP and a sink holds at most one piece.
//
// A sink that is destroyed without Finish has lost its body (the client went away or
// stalled, or the server stopped) and must undo what it started; its destructor may run on
// the I/O thread, so it must not wait (closing or removing a file is fine).
class RequestBodySink {
 public:
  virtual ~RequestBodySink() = default;
  // The next bytes of the body; never empty. An error stops the body: no further Write
  // comes, and Finish answers with BodyEnd::kRefused.
  virtual base::Error Write(std::string_view piece) = 0;
  // Once, after the last Write (or without one, for an empty body): the reply. Unless `end`
  // is kComplete the body was not read to its end and the connection closes after the
  // reply.
  virtual void Finish(const Request& request, Response& response, BodyEnd end) = 0;
};

// Percent-decoding of a URL path ("+" stays "+"); nullopt when an escape is malformed.
std::optional<std::string> DecodePath(std::string_view text);

// Text from the network made safe for one log line: control bytes, DEL, '"' and '\' become
// "\xHH" escapes, so a decoded "%0a" or ESC cannot start a line or steer a terminal.
std::string EscapeForLog(std::string_view text);

}  // namespace http
