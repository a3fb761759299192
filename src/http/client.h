// The program's HTTP/1.1 client: one request per connection, event-driven on I/O threads of its
// own, so an exchange that waits (a peer that never accepts, or accepts and never answers)
// costs a socket and two timers, never a thread.
//
// Every exchange has a connect deadline, a deadline for the whole exchange and a no-progress
// deadline (no byte sent or received for that long), a limit on the reply header and one on
// the reply body. The reply is collected whole, or handed to a BodySink piece by piece as it
// arrives (the seam for downloads: a sink that hands the pieces to the thread that writes the
// file, and holds the reading while that thread is behind). No proxy, no redirects: only
// numeric addresses are called, since peers are on the local network, so nothing is resolved.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/message.h"

namespace http {

struct ClientRequest {
  std::string method = "GET";
  std::string address;  // numeric IPv4 or IPv6 address
  uint16_t port = 80;
  std::string target = "/";
  // Sent in this order after Host (added unless given here); Content-Length is set from the
  // body for methods that carry one.
  Fields headers;
  std::string body;
};

struct ClientLimits {
  std::chrono::milliseconds connect{5000};  // until the connection is established
  std::chrono::milliseconds total{30000};   // from the call to the last reply byte; 0: none
  // No byte sent or received for this long; 0: none (an event stream idle between events).
  // It does not run while a BodySink holds the reading (BodySink::Full).
  std::chrono::milliseconds progress{10000};
  size_t maxHeaderBytes = 32 * 1024;  // status line and header fields together
  size_t maxBodyBytes = 1024 * 1024;  // reply body; 0: no limit (a sink's own bound)
};

// Why an exchange failed.
enum class ClientFailure {
  kNone,
  kBadRequest,   // it cannot be sent (an address that is not numeric)
  kUnreachable,  // the connection was refused, reset or closed before the reply was complete
  kTimedOut,     // one of the three deadlines passed
  kTooLarge,     // the reply header or body went past its limit
  kBadReply,     // the reply is not HTTP
  kRefused,      // a BodySink refused the reply (its error is the exchange's)
  kStopped,      // the client was stopped, or the exchange cancelled (ExchangeHandle)
};

struct ClientReply {
  int status = 0;
  std::string reason;
  Fields headers;    // as received
  std::string body;  // empty when a BodySink took it
  // Set on failure, when the fields above are empty: what went wrong.
  ClientFailure failure = ClientFailure::kNone;
  // Whether the connection was made; false on a failure before (refused, no route, deadline).
  bool connected = false;
  // The first field of that name in any letter case; empty when there is none.
  std::string_view Header(std::string_view name) const;
};

// Takes a reply's body as it arrives instead of the reply collecting it. Called on the
// client's I/O thread, one call at a time; an error from either call ends the exchange with
// that error and nothing more is read.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, when the header is complete (the reply's body is still empty).
  virtual base::Error Begin(const ClientReply& header) = 0;
  // Each piece of the body in order; `bytes` is valid only for the call.
  virtual base::Error Write(std::string_view bytes) = 0;
  // A sink may lend memory of its own, so that the body of a reply with a length goes from the
  // socket straight into it with no copy between: Space offers room (empty: the sink lends
  // none and takes the body through Write), Filled says how many bytes at the start of the
  // room last offered now hold the body's next bytes.
  virtual std::span<char> Space() { return {}; }
  virtual base::Error Filled(size_t /*bytes*/) { return {}; }
  // Asked after each Write or Filled: true holds the reading, so a consumer that falls behind
  // bounds what the sink keeps. Nothing more is read, and the no-progress deadline rests (the peer
  // is not the one that stalls), until ExchangeHandle::Resume; the whole-exchange deadline runs on.
  // Any thread may make it false; the one that does calls Resume after.
  virtual bool Full() { return false; }
};

class Exchange;

// The caller's hold on one exchange. Copyable; any thread; once the exchange has ended its
// calls do nothing, and it keeps nothing of the exchange alive.
class ExchangeHandle {
 public:
  ExchangeHandle() = default;
  // Ends the exchange with kStopped, unless it has ended already.
  void Cancel() const;
  // Reads again after the sink was Full; a call while the reading is not held does nothing.
  void Resume() const;

 private:
  friend class Client;
  explicit ExchangeHandle(std::weak_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  std::weak_ptr<Exchange> exchange_;
};

// The outcome of an exchange. A reply with any status is a reply, not an error: callers
// judge the status. On failure the error's text says what happened, its kind is kInvalid for
// kBadRequest, kUnavailable when nobody answered in time (kUnreachable, kTimedOut), the sink's
// own kind for kRefused and kOther otherwise; the value's `failure` tells every case apart.
using ReplyHandler = std::function<void(base::Result<ClientReply>)>;

class Client {
 public:
  struct Options {
    size_t threads = 1;  // I/O threads; exchanges only wait on them, so one is usually enough
  };
  explicit Client(Options options);
  Client() : Client(Options{}) {}
  // Stop().
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts one exchange and returns at once. `done` runs exactly once, on an I/O thread (or,
  // when the client is stopped already, on the caller's thread before Send returns); it must
  // not block, and must not call Stop or Fetch. `sink`, when given, takes the body (see
  // BodySink) and is released after `done` has run.
  ExchangeHandle Send(ClientRequest request, ClientLimits limits, ReplyHandler done,
                      std::shared_ptr<BodySink> sink = nullptr);

  // Send, waiting for the outcome: for callers on worker threads, never on an I/O thread.
  base::Result<ClientReply> Fetch(ClientRequest request, ClientLimits limits,
                                  std::shared_ptr<BodySink> sink = nullptr);

  // Ends every exchange in flight with kStopped and waits until their handlers have run and
  // the I/O threads have ended; later Sends end at once with kStopped. Idempotent; not from a
  // handler.
  void Stop();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

// "http://127.0.0.1:35286/path?q" as a request for that target at that numeric address (an
// IPv6 one in brackets); the port defaults to 80. kInvalid for any other form of URL: another
// scheme, a host name, user info or a fragment.
base::Result<ClientRequest> RequestForUrl(std::string_view url);

// The failure of an exchange whose reply went past its limit (a sink's or the client's).
inline constexpr std::string_view kReplyTooLarge = "回复内容超过限制";

// The kind of a reply's status other than 200: kNotFound for 404, kExpired for 410 (what the
// peer API answers for a share it no longer has, or one that expired), kOther otherwise.
base::ErrorKind KindOfStatus(int status);

// The error of a reply whose status is not 200, of the status's kind: "服务器错误状态码为"
// and the status with its reason ("500 Internal Server Error"); the standard phrase when
// the reply gave none.
base::Error StatusError(int status, std::string_view reason);

// The error a failed exchange stands for where the program tells "the host did not answer"
// apart: kUnreachable when the connection failed, broke off or went silent past a deadline;
// kReplyTooLarge's text for kTooLarge; the exchange's own error otherwise.
base::Error HostError(const base::Result<ClientReply>& failed);

}  // namespace http
