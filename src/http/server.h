// The program's HTTP/1.1 server core, shared by the peer API, the phone page and the desktop
// bridge.
//
// One I/O thread per server does every wait on a client: it accepts connections, reads
// request headers and bodies, writes replies (file ranges zero-copy, event streams as their
// producers push) and lingers after refusals. Nothing on it waits for a handler, and a slow
// client costs a socket and a small buffer, never a thread. A bounded pool of workers runs
// the handlers (which may block: dialogs, store writes, disk writes). A streaming route's
// body is handed to its sink (message.h) a piece at a time as it arrives; a worker is held
// only while a piece is processed, never while the client is slow to send the next.
//
// The workers' queue is bounded as well: a request that finds maxWaitingRequests requests
// already waiting for a worker is answered "503 Service Unavailable" with "Retry-After" at
// once, on the I/O thread. The work that continues a request already admitted (a whole body
// that has arrived, the next piece of a streamed one) always queues: there is at most one
// such task per connection, so the connection cap bounds it.
//
// Every phase has a deadline, headers and bodies have limits, and connections are capped in
// total and per client address; at a cap the oldest idle connection gives way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/message.h"

namespace http {

// Requests allowed to wait when ServerOptions::maxWaitingRequests is 0: kWaitingPerWorker for
// each worker, at least kMinWaitingRequests (a page load of a dozen files from a few phones
// at once must not meet a refusal on a small pool). Handlers are short (nothing in the pool
// waits on a client), so a queue this deep drains quickly.
inline constexpr std::size_t kWaitingPerWorker = 4;
inline constexpr std::size_t kMinWaitingRequests = 64;
// Seconds a client refused for a full queue is asked to wait ("Retry-After").
inline constexpr int kBusyRetrySeconds = 1;

struct ServerOptions {
  std::string bindAddress = "0.0.0.0";
  uint16_t port = 0;  // 0: an ephemeral port (see Server::port())
  std::string name;   // for error messages: "peer API server"
  std::size_t workers = 16;
  // New requests that may wait for a worker; 0: see kWaitingPerWorker.
  std::size_t maxWaitingRequests = 0;
  // From connect (or the first byte of a kept-alive request) to the end of the header.
  std::chrono::milliseconds headerTimeout{10000};
  // A kept-alive connection without a new request is closed after this.
  std::chrono::milliseconds idleTimeout{5000};
  // A body or reply that moves no byte for this long ends the connection; a transfer that
  // keeps moving is never cut off.
  std::chrono::milliseconds progressTimeout{30000};
  std::size_t maxHeaderBytes = 32 * 1024;  // request line and header fields together
  std::size_t maxHeaderFields = 100;
  // A connection costs a descriptor and a small buffer, no thread (the process raises its
  // open-file limit at start).
  std::size_t maxConnections = 2048;
  std::size_t maxConnectionsPerAddress = 32;
  // Memory for request bodies being read, all connections together: whole bodies (taken for
  // their declared length, or as they arrive) and the growth of streamed bodies' pieces past
  // their first 16 KiB. One client address takes at most a quarter of it. A whole body that
  // finds no room is answered "503" with "Retry-After"; a streamed piece stops growing.
  std::size_t maxBodyBytesInFlight = std::size_t{64} << 20;
  // One line per request on standard output.
  bool logRequests = false;
};

using Handler = std::function<void(const Request&, Response&)>;
// A streaming route's handler: runs on a worker once the header is in, before any body byte
// is read (admission, opening files, reserving room). It either answers in `response` and
// returns null, leaving the body unread (the connection then closes), or returns the sink
// that takes the body; "100 Continue" is sent only then.
using BodyHandler = std::function<std::unique_ptr<RequestBodySink>(const Request&, Response&)>;
// Runs before the route is chosen and before any body byte is read (admission, preflight,
// Host checks); true when it has answered the request itself.
using Filter = std::function<bool(const Request&, Response&)>;

// Largest body a route takes whole; a larger declared body is refused (413) unread.
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;

struct RouteOptions {
  // Streaming routes: checked against the declared length and the bytes that arrive.
  std::size_t maxBody = kDefaultBodyLimit;
  bool prefix = false;  // the path matches every path starting with it
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set-up, before Start.
  void SetFilter(Filter filter);
  // `method` empty: any method.
  void Route(std::string method, std::string path, Handler handler, RouteOptions options = {});
  // A route whose body streams into the sink its handler returns.
  void StreamRoute(std::string method, std::string path, BodyHandler handler,
                   RouteOptions options = {});
  // Requests that no route takes.
  void SetFallback(Handler handler);
  // Adds headers to the replies the server makes by itself (a full queue's 503, a body over
  // its limit's 413), e.g. what a page of another origin needs to read them. Runs on the I/O
  // thread or a worker: it must not wait.
  void SetRefusalHeaders(Handler addHeaders);

  // Binds, listens and starts the I/O thread; workers start as requests need them.
  base::Error Start();
  // Immediate: the listener and every connection close, running handlers see
  // Request::Stopping(), sinks of unfinished bodies are destroyed; returns once the threads
  // have ended. Idempotent.
  void Stop();

  uint16_t port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Process-wide: a write to a socket the peer has closed must fail, not end the process.
// Start() calls it.
void IgnoreBrokenPipes();

}  // namespace http
