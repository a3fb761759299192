// The server core on Boost.Asio and Boost.Beast. Beast is included here only (it costs many
// seconds of compile time per file that includes it).
//
// A connection is a small record on the I/O thread, never a thread of its own. Waiting for a
// request header, reading a whole body, writing a reply (bytes, a file range by zero-copy
// send, a stream of pieces) and the lingering close after a refusal are asynchronous
// operations with deadlines, so an idle, slow or stuck client costs a socket and a small
// buffer. A complete header moves the request to a bounded pool of workers, which run the
// filter and the handler only and hand the reply back to the I/O thread; a route that takes
// its body whole gets it read on the I/O thread between the two. A streaming route's body is
// read on the I/O thread too, a piece at a time: each piece goes to a worker for its sink's
// Write, and reading resumes when the worker hands the piece back, so a waiting upload holds
// no worker and a slow disk slows its sender through TCP. A body that is already whole behind
// its header (a small record) goes to the sink on the worker that ran its handler, without the
// round trips. Workers never touch a socket.
//
// While a worker holds a connection's request or piece, the connection is "busy": the I/O
// thread leaves its exchange alone and its deadline waits. Stop() shuts a busy connection's
// socket down and closes it when the worker hands it back.
#include "http/server.h"
#include "base/mutex.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/body_budget.h"
#include "http/file_send.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeaderReadPiece = 4096;
// Body bytes move in pieces of this size, so a gigabyte upload makes few system calls.
constexpr std::size_t kBodyPiece = 256 * 1024;
// A streamed body's piece starts at kFirstBodyPiece and grows, fourfold at a time up to
// kBodyPiece, while the client keeps it filling: a slow sender (most waiting uploads) costs
// a small piece, a fast one gets few large Writes.
constexpr std::size_t kFirstBodyPiece = 16 * 1024;
// A streamed body's reads from its socket take what is there, within these bounds.
constexpr std::size_t kBodyReadMin = 4 * 1024;
constexpr std::size_t kBodyReadMax = 64 * 1024;
// A whole body without a length takes its room from the budget in steps of this size.
constexpr std::size_t kBodyRoomStep = 64 * 1024;
// Largest single write of a reply's bytes.
constexpr std::size_t kWritePiece = 256 * 1024;

// Lingering close. After a reply that leaves a request body unread (a refusal before the
// body), the server stops sending and reads and discards what the client still sends, so
// that a client still uploading reads the reply instead of a connection reset. It lasts
// while bytes keep coming: a pause of kLingerQuiet ends it, and so do kLingerTime or
// kLingerBytes in all. It costs no thread, only the socket and its buffer.
constexpr std::chrono::milliseconds kLingerQuiet{2000};
constexpr std::chrono::milliseconds kLingerTime{30000};
constexpr std::size_t kLingerBytes = std::size_t{1} << 30;
constexpr std::size_t kLingerPiece = 64 * 1024;

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;
// A streaming route's body, parsed into the pieces handed to its sink.
using BodyParser = bhttp::request_parser<bhttp::buffer_body>;
// A whole body, read on the I/O thread before the handler runs.
using WholeBodyParser = bhttp::request_parser<bhttp::string_body>;

std::string AddressText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

// Up to `size` workers, each started only when a task finds no idle one, so an idle server
// holds no worker threads and a busy one never more than `size`. Workers stay once started.
// Tasks run first come, first served; at most `maxWaitingNew` of them may be new requests.
class WorkerPool {
 public:
  WorkerPool(std::size_t size, std::size_t maxWaitingNew)
      : size_(std::max<std::size_t>(size, 1)),
        maxWaitingNew_(maxWaitingNew > 0
                           ? maxWaitingNew
                           : std::max(size_ * kWaitingPerWorker, kMinWaitingRequests)) {}
  ~WorkerPool() { Stop(); }

  enum class Kind {
    kNew,       // a request that no worker has seen yet: refused when too many wait
    kContinue,  // more work for an admitted request: always queued
  };
  enum class Posted { kQueued, kFull, kStopped };

  Posted Post(std::function<void()> task, Kind kind) {
    {
      base::MutexLock lock(mutex_);
      if (stopped_) return Posted::kStopped;
      const bool isNew = kind == Kind::kNew;
      if (isNew && waitingNew_ >= maxWaitingNew_) return Posted::kFull;
      tasks_.push_back({std::move(task), isNew});
      if (isNew) ++waitingNew_;
      if (idle_ < tasks_.size() && threads_.size() < size_)
        threads_.emplace_back([this] { Run(); });
    }
    ready_.NotifyOne();
    return Posted::kQueued;
  }
  // Drops the waiting tasks and waits for the running ones.
  void Stop() {
    std::deque<Task> dropped;
    std::vector<std::thread> threads;
    {
      base::MutexLock lock(mutex_);
      stopped_ = true;
      dropped.swap(tasks_);
      threads.swap(threads_);
    }
    ready_.NotifyAll();
    for (auto& thread : threads) {
      // A handler that stops its own server (a command that quits) cannot wait for itself.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else if (thread.joinable()) {
        thread.join();
      }
    }
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        base::MutexLock lock(mutex_);
        ++idle_;
        while (!stopped_ && tasks_.empty()) ready_.Wait(mutex_);
        --idle_;
        if (stopped_) return;
        task = std::move(tasks_.front().run);
        if (tasks_.front().isNew) --waitingNew_;
        tasks_.pop_front();
      }
      task();
    }
  }

  struct Task {
    std::function<void()> run;
    bool isNew = false;
  };

  const std::size_t size_;
  const std::size_t maxWaitingNew_;
  base::Mutex mutex_;
  base::CondVar ready_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  std::size_t waitingNew_ GUARDED_BY(mutex_) = 0;  // tasks of kind kNew in tasks_
  std::size_t idle_ GUARDED_BY(mutex_) = 0;        // workers waiting for a task
  bool stopped_ GUARDED_BY(mutex_) = false;
};

struct RouteEntry {
  std::string method;
  std::string path;
  Handler handler;          // a route that takes its body whole
  BodyHandler bodyHandler;  // a streaming route
  RouteOptions options;

  bool Matches(const Request& request) const {
    if (!method.empty() && method != request.method) return false;
    return options.prefix ? request.path.rfind(path, 0) == 0 : request.path == path;
  }
};

std::string ReasonPhrase(int status) {
  const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return text.empty() ? std::string("Unknown") : std::string(text);
}

void LogLine(const Request& request, const Response& response) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &local);
  const std::string error = EscapeForLog(response.error);
  std::printf("[HTTP] %s | %3d | %15s | %-7s \"%s\"%s%s\n", stamp, response.status,
              request.remoteAddress.c_str(), EscapeForLog(request.method).c_str(),
              EscapeForLog(request.path).c_str(), error.empty() ? "" : " error=", error.c_str());
  std::fflush(stdout);
}

// Header text as the handler wrote it, less CR, LF and NUL: a value from outside (a share
// title in Content-Disposition) can neither end its line nor start a header of its own.
void AppendHeaderText(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
}

std::string HeaderBlock(const Response& response) {
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    AppendHeaderText(head, name);
    head += ": ";
    AppendHeaderText(head, value);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// One piece of a chunked body.
std::string Chunk(std::string_view data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string chunk(size);
  chunk += data;
  chunk += "\r\n";
  return chunk;
}

// What the connection's deadline timer watches.
enum class Watch {
  kNone,      // a worker runs the request
  kFixed,     // a whole phase: header, idle wait, lingering close
  kProgress,  // a reply: ends when no byte has moved for the progress timeout
};

// One request and its reply. A worker owns it while the connection is busy, the I/O thread
// otherwise.
struct Exchange {
  Request request;  // for the log line (its body already dropped)
  Response response;
  bool keep = false;                  // the connection takes another request afterwards
  bool unread = false;                // the request body was left unread: a lingering close follows
  bool sendBody = true;               // false for HEAD
  bool writing = false;               // a stream piece is on its way
  bool streamOk = false;              // the stream ended by its producer, not by a failure
  const RouteEntry* route = nullptr;  // set while a body is read for it
  bool expectContinue = false;        // the client waits for "100 Continue" to send the body
  std::optional<BodyBudget::Hold> bodyRoom;  // a whole body's room, until the body is dropped
};

// Runs handler code; an exception that escapes it becomes a 500 reply.
template <typename Code>
void Guarded(Response& response, Code code) {
  try {
    code();
  } catch (const std::exception& failure) {
    response = Response();
    response.status = 500;
    response.error = failure.what();
  } catch (...) {
    response = Response();
    response.status = 500;
    response.error = "unknown failure";
  }
}

void RunHandler(const Handler& handler, const Request& request, Response& response) {
  Guarded(response, [&] { handler(request, response); });
}

std::unique_ptr<RequestBodySink> RunBodyHandler(const BodyHandler& handler, const Request& request,
                                                Response& response) {
  std::unique_ptr<RequestBodySink> sink;
  Guarded(response, [&] { sink = handler(request, response); });
  return sink;
}

// A streamed body between the I/O thread and the workers. The I/O thread fills `piece`
// while no worker holds it; a worker runs the sink's Write on it and hands it back.
struct BodyFeed {
  BodyFeed(std::unique_ptr<RequestBodySink> s, BodyBudget::Hold growth)
      : sink(std::move(s)), piece(kFirstBodyPiece), growth(std::move(growth)) {}

  std::unique_ptr<RequestBodySink> sink;
  std::vector<char> piece;
  BodyBudget::Hold growth;  // what `piece` holds past kFirstBodyPiece
  std::size_t filled = 0;   // bytes of `piece` that hold body
};

base::Error WriteGuarded(RequestBodySink& sink, std::string_view piece) {
  try {
    return sink.Write(piece);
  } catch (const std::exception& failure) {
    return base::Error(std::string("body sink failed: ") + failure.what());
  } catch (...) {
    return base::Error("body sink failed");
  }
}

}  // namespace

class Connection {
 public:
  Connection(tcp::socket s, std::string address, std::size_t headerLimit)
      : socket(std::move(s)),
        timer(socket.get_executor()),
        streamIdle(socket.get_executor()),
        buffer(headerLimit + kBodyPiece),
        address(std::move(address)) {}

  void NewParser(std::size_t headerLimit) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(headerLimit, std::numeric_limits<std::uint32_t>::max())));
    parser->eager(false);
    // Body limits are the routes' own, checked once the route is known.
    parser->body_limit(boost::none);
  }

  tcp::socket socket;
  asio::steady_timer timer;       // the deadline of the current phase (see `watch`)
  asio::steady_timer streamIdle;  // a stream reply's quiet-time piece
  beast::flat_buffer buffer;
  std::optional<HeaderParser> parser;
  std::optional<WholeBodyParser> wholeBody;  // while a whole body is read
  std::optional<BodyParser> streamBody;      // while a streamed body is read
  std::shared_ptr<BodyFeed> feed;            // beside `streamBody`
  const std::string address;
  std::list<std::shared_ptr<Connection>>::iterator entry;
  Clock::time_point idleSince = Clock::now();
  bool busy = false;  // a worker owns the request and `exchange` (and, reading a body, the socket)
  bool keptAlive = false;  // waiting for a request after an earlier one
  bool closed = false;

  Watch watch = Watch::kNone;
  // kProgress: when a byte last moved; `quiet` while a stream has nothing to write (then no
  // progress is owed).
  Clock::time_point lastProgress;
  bool quiet = false;
  // The lingering close's own bounds.
  Clock::time_point lingerUntil;
  std::size_t lingered = 0;

  std::unique_ptr<Exchange> exchange;
  Clock::time_point lastStreamWrite;
};

class Server::Impl {
 public:
  explicit Impl(ServerOptions options)
      : options_(std::move(options)),
        bodies_(options_.maxBodyBytesInFlight, options_.maxBodyBytesInFlight / 4),
        pool_(options_.workers, options_.maxWaitingRequests) {}

  base::Error Start();
  void Stop();
  uint16_t port() const { return port_.load(); }

  // The I/O thread's side of a connection.
  void Accept();
  void Admit(tcp::socket socket);
  void ReadHeader(const std::shared_ptr<Connection>& connection);
  void ParseHeader(const std::shared_ptr<Connection>& connection);
  void RefuseHeader(const std::shared_ptr<Connection>& connection, int status);
  void RefuseBusy(const std::shared_ptr<Connection>& connection);
  std::unique_ptr<Exchange> ExchangeFromHeader(const std::shared_ptr<Connection>& connection,
                                               bool& pathOk);
  void Close(const std::shared_ptr<Connection>& connection);
  void Finish(const std::shared_ptr<Connection>& connection, bool keep);
  void CloseAll();

  // Deadlines.
  void Arm(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds timeout);
  void ArmAt(const std::shared_ptr<Connection>& connection, Clock::time_point when);
  void WatchProgress(const std::shared_ptr<Connection>& connection);
  void OnDeadline(const std::shared_ptr<Connection>& connection);

  // Replies, on the I/O thread.
  void Deliver(const std::shared_ptr<Connection>& connection, std::unique_ptr<Exchange> exchange);
  void Write(const std::shared_ptr<Connection>& connection, std::shared_ptr<std::string> bytes,
             std::string_view more, std::function<void()> then);
  void SendFileBody(const std::shared_ptr<Connection>& connection);
  void StartStream(const std::shared_ptr<Connection>& connection);
  void PumpStream(const std::shared_ptr<Connection>& connection);
  void ArmStreamIdle(const std::shared_ptr<Connection>& connection);
  void ReplySent(const std::shared_ptr<Connection>& connection);
  void EndExchange(const std::shared_ptr<Connection>& connection);
  void Linger(const std::shared_ptr<Connection>& connection);
  void LingerRead(const std::shared_ptr<Connection>& connection);

  // Whole bodies, read on the I/O thread before the handler runs.
  void ReadBody(const std::shared_ptr<Connection>& connection, std::unique_ptr<Exchange> exchange);
  void ReadBodySome(const std::shared_ptr<Connection>& connection);
  void RefuseBody(const std::shared_ptr<Connection>& connection, int status, std::string error,
                  bool bodyComing = true);
  void RefuseBodyRoom(const std::shared_ptr<Connection>& connection, bool bodyComing);

  // Streamed bodies: read on the I/O thread, written by the sink on a worker piece by piece.
  void StartBody(const std::shared_ptr<Connection>& connection, std::unique_ptr<Exchange> exchange,
                 std::unique_ptr<RequestBodySink> sink);
  void ReadPiece(const std::shared_ptr<Connection>& connection);
  void WritePiece(const std::shared_ptr<Connection>& connection);
  void PieceWritten(const std::shared_ptr<Connection>& connection,
                    const std::shared_ptr<BodyFeed>& feed, base::Error error);
  void EndBody(const std::shared_ptr<Connection>& connection, BodyEnd end, std::string error);

  // A worker's side.
  static std::size_t WholeBodyInBuffer(const Connection& connection);
  void Serve(const std::shared_ptr<Connection>& connection);
  void ServeWithBody(const std::shared_ptr<Connection>& connection);
  void HandBack(const std::shared_ptr<Connection>& connection, std::unique_ptr<Exchange> exchange,
                bool keep);

  const ServerOptions options_;
  BodyBudget bodies_;  // declared before everything that may hold some of it
  Filter filter_;
  Handler refusalHeaders_;
  std::vector<RouteEntry> routes_;
  Handler fallback_;

  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer acceptPause_{io_};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread ioThread_;
  WorkerPool pool_;
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> stopping_{false};
  base::Mutex stopMutex_;  // serialises Stop
  bool started_ = false;   // set by Start before any thread runs
  bool stopped_ GUARDED_BY(stopMutex_) = false;

  // I/O thread only.
  std::list<std::shared_ptr<Connection>> connections_;
  std::map<std::string, std::size_t, std::less<>> perAddress_;
};

base::Error Server::Impl::Start() {
  // A write to a client that has gone must fail, not end the process (sendfile(2) has no
  // MSG_NOSIGNAL).
  IgnoreBrokenPipes();
  beast::error_code ec;
  const auto address = asio::ip::make_address(options_.bindAddress, ec);
  if (ec) return base::Error(options_.name + ": bad address " + options_.bindAddress);
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  // Reusing a TIME_WAIT address is all a restart needs; SO_REUSEPORT is never set, so no
  // other program can bind the same port and take a share of the connections.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return base::Error(options_.name + " cannot listen on " + options_.bindAddress + ":" +
                       std::to_string(options_.port) + ": " + ec.message());
  }
  port_ = acceptor_.local_endpoint().port();
  started_ = true;
  work_.emplace(io_.get_executor());
  Accept();
  ioThread_ = std::thread([this] { io_.run(); });
  return {};
}

// I/O thread: every connection that no worker holds closes now; a busy one has its socket
// shut down, and closes when its worker hands it back.
void Server::Impl::CloseAll() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  acceptPause_.cancel();
  const auto all = connections_;  // Close() takes each out of the list
  for (const auto& connection : all) {
    if (connection->busy) {
      connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      Close(connection);
    }
  }
}

void Server::Impl::Stop() {
  base::MutexLock lock(stopMutex_);
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  if (!started_) return;
  auto onIoThread = [this] {
    std::promise<void> done;
    asio::post(io_, [this, &done] {
      CloseAll();
      done.set_value();
    });
    done.get_future().wait();
  };
  onIoThread();
  pool_.Stop();  // the running handlers end quickly: their sockets are shut down
  // The replies that the last handlers handed back are queued before this and close their
  // connections (streams' `streamDone` runs); whatever is left closes here.
  onIoThread();
  work_.reset();
  io_.stop();
  if (ioThread_.joinable()) ioThread_.join();
  connections_.clear();
}

void Server::Impl::Accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping_.load() || !acceptor_.is_open()) return;
    if (!ec) {
      Admit(std::move(socket));
      return Accept();
    }
    // Out of descriptors (or another failure that repeats at once): pause instead of spinning.
    acceptPause_.expires_after(std::chrono::milliseconds(100));
    acceptPause_.async_wait([this](beast::error_code) {
      if (!stopping_.load() && acceptor_.is_open()) Accept();
    });
  });
}

void Server::Impl::Admit(tcp::socket socket) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  std::string address = AddressText(remote);
  socket.non_blocking(true, ec);
  socket.set_option(tcp::no_delay(true), ec);

  // At a cap, the connection that has waited longest without a request in progress gives
  // way; when every connection is busy, the newcomer is turned away.
  auto evictOldestIdle = [this](const std::string* sameAddress) {
    std::shared_ptr<Connection> oldest;
    for (const auto& connection : connections_) {
      if (connection->busy || connection->exchange || connection->wholeBody ||
          (sameAddress && connection->address != *sameAddress))
        continue;
      if (!oldest || connection->idleSince < oldest->idleSince) oldest = connection;
    }
    if (!oldest) return false;
    Close(oldest);
    return true;
  };
  if (perAddress_[address] >= options_.maxConnectionsPerAddress && !evictOldestIdle(&address))
    return;
  if (connections_.size() >= options_.maxConnections && !evictOldestIdle(nullptr)) return;

  auto connection =
      std::make_shared<Connection>(std::move(socket), address, options_.maxHeaderBytes);
  connections_.push_front(connection);
  connection->entry = connections_.begin();
  ++perAddress_[address];
  connection->NewParser(options_.maxHeaderBytes);
  Arm(connection, options_.headerTimeout);
  ReadHeader(connection);
}

void Server::Impl::Arm(const std::shared_ptr<Connection>& connection,
                       std::chrono::milliseconds timeout) {
  connection->watch = Watch::kFixed;
  ArmAt(connection, Clock::now() + timeout);
}

void Server::Impl::ArmAt(const std::shared_ptr<Connection>& connection, Clock::time_point when) {
  connection->timer.expires_at(when);
  connection->timer.async_wait([this, connection](beast::error_code ec) {
    if (!ec) OnDeadline(connection);
  });
}

void Server::Impl::WatchProgress(const std::shared_ptr<Connection>& connection) {
  connection->watch = Watch::kProgress;
  connection->lastProgress = Clock::now();
  connection->quiet = false;
  ArmAt(connection, connection->lastProgress + options_.progressTimeout);
}

// The deadline is counted from the last byte that moved, never from a wake-up: a socket that
// reports room but takes nothing does not keep a reply alive.
void Server::Impl::OnDeadline(const std::shared_ptr<Connection>& connection) {
  if (connection->closed || connection->busy || connection->watch == Watch::kNone) return;
  const auto now = Clock::now();
  if (connection->timer.expiry() > now) return;  // re-armed after this wait had fired
  if (connection->watch == Watch::kProgress) {
    if (connection->quiet) connection->lastProgress = now;
    const auto due = connection->lastProgress + options_.progressTimeout;
    if (due > now) return ArmAt(connection, due);
    if (connection->exchange && connection->exchange->response.error.empty())
      connection->exchange->response.error = "reply stalled";
  }
  Close(connection);
}

void Server::Impl::Close(const std::shared_ptr<Connection>& connection) {
  if (connection->closed) return;
  connection->closed = true;
  // An unfinished streamed body: its sink goes first (unless a worker still holds the
  // piece), so its clean-up is done when the client sees the connection end.
  connection->streamBody.reset();
  connection->feed.reset();
  beast::error_code ignored;
  connection->timer.cancel();
  connection->streamIdle.cancel();
  connection->socket.close(ignored);
  if (auto it = perAddress_.find(connection->address); it != perAddress_.end()) {
    if (--it->second == 0) perAddress_.erase(it);
  }
  connections_.erase(connection->entry);
  EndExchange(connection);
}

void Server::Impl::ReadHeader(const std::shared_ptr<Connection>& connection) {
  if (connection->buffer.size() + kHeaderReadPiece > connection->buffer.max_size())
    return RefuseHeader(connection, 431);
  connection->socket.async_read_some(connection->buffer.prepare(kHeaderReadPiece),
                                     [this, connection](beast::error_code ec, std::size_t n) {
                                       if (connection->closed) return;
                                       if (ec) return Close(connection);
                                       connection->buffer.commit(n);
                                       if (connection->keptAlive) {
                                         // The first byte of the next request: from here the whole
                                         // header has its deadline.
                                         connection->keptAlive = false;
                                         Arm(connection, options_.headerTimeout);
                                       }
                                       ParseHeader(connection);
                                     });
}

void Server::Impl::ParseHeader(const std::shared_ptr<Connection>& connection) {
  beast::error_code ec;
  const std::size_t used = connection->parser->put(connection->buffer.data(), ec);
  connection->buffer.consume(used);
  if (ec == bhttp::error::need_more) return ReadHeader(connection);
  if (ec == bhttp::error::header_limit) return RefuseHeader(connection, 431);
  if (ec) return RefuseHeader(connection, 400);
  if (!connection->parser->is_header_done()) return ReadHeader(connection);
  const auto& fields = connection->parser->get();
  if (static_cast<std::size_t>(std::distance(fields.begin(), fields.end())) >
      options_.maxHeaderFields)
    return RefuseHeader(connection, 431);

  connection->busy = true;
  connection->watch = Watch::kNone;
  connection->timer.cancel();
  switch (pool_.Post([this, connection] { Serve(connection); }, WorkerPool::Kind::kNew)) {
    case WorkerPool::Posted::kQueued:
      return;
    case WorkerPool::Posted::kFull:
      connection->busy = false;
      return RefuseBusy(connection);
    case WorkerPool::Posted::kStopped:
      connection->busy = false;
      return Close(connection);
  }
}

// Too many requests wait for a worker: this one is told at once to come back later. Its
// body, if it sends one, is drained by the lingering close.
void Server::Impl::RefuseBusy(const std::shared_ptr<Connection>& connection) {
  bool pathOk = false;
  auto exchange = ExchangeFromHeader(connection, pathOk);
  const auto& message = connection->parser->get();
  const bool expectContinue =
      message.version() >= 11 && SameName(exchange->request.Header("Expect"), "100-continue");
  exchange->response.status = 503;
  exchange->response.AddHeader("Retry-After", std::to_string(kBusyRetrySeconds));
  if (refusalHeaders_) refusalHeaders_(exchange->request, exchange->response);
  exchange->response.error = "all workers busy";
  exchange->keep = false;
  exchange->unread = !connection->parser->is_done() && !expectContinue;
  connection->busy = true;  // Deliver takes the reply as a worker's
  Deliver(connection, std::move(exchange));
}

// A header that cannot be read gets a bare reply and the connection ends at once; nothing of
// it is logged beyond that (it may be any bytes at all). No lingering here: no client sends a
// body after a header it could not get read, and a flood of them must not hold connections.
void Server::Impl::RefuseHeader(const std::shared_ptr<Connection>& connection, int status) {
  auto reply = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status) + " " +
                                             ReasonPhrase(status) +
                                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  WatchProgress(connection);
  Write(connection, std::move(reply), {}, [this, connection] { Close(connection); });
}

void Server::Impl::Finish(const std::shared_ptr<Connection>& connection, bool keep) {
  if (connection->closed) return;
  if (!keep || stopping_.load()) return Close(connection);
  connection->idleSince = Clock::now();
  connection->NewParser(options_.maxHeaderBytes);
  if (connection->buffer.size() > 0) {
    // A pipelined request is already here.
    Arm(connection, options_.headerTimeout);
    return ParseHeader(connection);
  }
  connection->buffer.shrink_to_fit();
  connection->keptAlive = true;
  Arm(connection, options_.idleTimeout);
  ReadHeader(connection);
}

// Writes `bytes` and then `more` (a view into the exchange, which outlives the write), then
// runs `then`. Each piece that leaves counts as progress; a failure closes the connection.
void Server::Impl::Write(const std::shared_ptr<Connection>& connection,
                         std::shared_ptr<std::string> bytes, std::string_view more,
                         std::function<void()> then) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(*bytes),
                                                  asio::buffer(more.data(), more.size())};
  auto counted = [connection, last = std::size_t{0}](const beast::error_code& ec,
                                                     std::size_t total) mutable -> std::size_t {
    if (total != last) {
      last = total;
      connection->lastProgress = Clock::now();
    }
    return ec ? 0 : kWritePiece;
  };
  asio::async_write(
      connection->socket, buffers, counted,
      [this, connection, bytes, then = std::move(then)](beast::error_code ec, std::size_t) {
        if (connection->closed) return;
        if (ec) {
          if (connection->exchange && connection->exchange->response.error.empty())
            connection->exchange->response.error = "reply failed: " + ec.message();
          return Close(connection);
        }
        then();
      });
}

// The worker's reply, written here without a thread waiting on the client.
void Server::Impl::Deliver(const std::shared_ptr<Connection>& connection,
                           std::unique_ptr<Exchange> exchange) {
  connection->busy = false;
  connection->exchange = std::move(exchange);
  if (connection->closed) return EndExchange(connection);  // closed by a stop meanwhile
  if (stopping_.load()) return Close(connection);

  Exchange& ex = *connection->exchange;
  Response& response = ex.response;
  const bool isStream = static_cast<bool>(response.stream);
  const bool isFile = response.file.valid();
  if (isStream) {
    response.SetHeader("Transfer-Encoding", "chunked");
  } else if (response.Header("Content-Length").empty()) {
    const int64_t length =
        isFile ? response.fileLength : static_cast<int64_t>(response.body.size());
    response.AddHeader("Content-Length", std::to_string(length));
  }
  if (!ex.keep) response.SetHeader("Connection", "close");

  // A file reply or a stream can last for hours and reads nothing meanwhile: its read buffer
  // goes now (unless a pipelined request waits in it), so thousands of long replies hold
  // no buffer each.
  if ((isFile || isStream) && ex.sendBody && connection->buffer.size() == 0)
    connection->buffer.shrink_to_fit();
  WatchProgress(connection);
  auto head = std::make_shared<std::string>(HeaderBlock(response));
  if (!ex.sendBody || (!isFile && !isStream)) {
    const std::string_view body = ex.sendBody ? std::string_view(response.body) : "";
    return Write(connection, std::move(head), body, [this, connection] { ReplySent(connection); });
  }
  // A file reply sends full segments only, its header with the first bytes (as a server
  // with TCP_NOPUSH does); the hold ends with the reply.
  if (isFile) HoldPartialSegments(connection->socket, true);
  Write(connection, std::move(head), {}, [this, connection, isFile] {
    if (isFile) return SendFileBody(connection);
    StartStream(connection);
  });
}

void Server::Impl::SendFileBody(const std::shared_ptr<Connection>& connection) {
  const Response& response = connection->exchange->response;
  FileRange range{response.file.get(), response.fileOffset, response.fileLength};
  AsyncSendFileRange(
      connection->socket, range,
      {.moved = [connection](std::size_t) { connection->lastProgress = Clock::now(); },
       .done =
           [this, connection](base::Error error) {
             if (connection->closed) return;
             HoldPartialSegments(connection->socket, false);
             if (error) {
               // The body ends short: only closing tells the client so.
               connection->exchange->response.error = error.text();
               return Close(connection);
             }
             ReplySent(connection);
           }});
}

void Server::Impl::StartStream(const std::shared_ptr<Connection>& connection) {
  const std::weak_ptr<Connection> weak = connection;
  connection->exchange->response.stream->SetWake([this, weak] {
    asio::post(io_, [this, weak] {
      if (auto connection = weak.lock()) PumpStream(connection);
    });
  });
  connection->lastStreamWrite = Clock::now();
  ArmStreamIdle(connection);
  PumpStream(connection);
}

// Writes what the producer has pushed, one chunk per turn, until its channel closes.
void Server::Impl::PumpStream(const std::shared_ptr<Connection>& connection) {
  if (connection->closed || !connection->exchange) return;
  Exchange& ex = *connection->exchange;
  StreamChannel& channel = *ex.response.stream;
  // A reader that fell behind goes at once, even with a piece still on its way to it: that
  // write may never end, as the reader takes nothing.
  if (channel.dropped()) {
    ex.response.error = "event reader fell behind";
    return Close(connection);
  }
  if (ex.writing) return;
  std::optional<std::string> taken = channel.Take();
  if (!taken) {
    if (channel.dropped()) {
      ex.response.error = "event reader fell behind";
      return Close(connection);
    }
    ex.writing = true;
    ex.streamOk = true;
    return Write(connection, std::make_shared<std::string>("0\r\n\r\n"), {},
                 [this, connection] { ReplySent(connection); });
  }
  if (taken->empty()) {
    connection->quiet = true;
    return;
  }
  // From here bytes are owed: the progress deadline counts again.
  if (connection->quiet) connection->lastProgress = Clock::now();
  connection->quiet = false;
  ex.writing = true;
  Write(connection, std::make_shared<std::string>(Chunk(*taken)), {}, [this, connection] {
    connection->exchange->writing = false;
    connection->lastStreamWrite = Clock::now();
    PumpStream(connection);
  });
}

void Server::Impl::ArmStreamIdle(const std::shared_ptr<Connection>& connection) {
  const Response& response = connection->exchange->response;
  if (response.streamIdleInterval.count() <= 0) return;
  connection->streamIdle.expires_at(connection->lastStreamWrite + response.streamIdleInterval);
  connection->streamIdle.async_wait([this, connection](beast::error_code ec) {
    if (ec || connection->closed || !connection->exchange) return;
    const Response& response = connection->exchange->response;
    if (connection->lastStreamWrite + response.streamIdleInterval <= Clock::now() &&
        !connection->exchange->writing) {
      // Through the channel, so that it queues behind nothing and counts against its bound.
      response.stream->Push(response.streamIdlePiece);
      connection->lastStreamWrite = Clock::now();
    }
    ArmStreamIdle(connection);
  });
}

void Server::Impl::ReplySent(const std::shared_ptr<Connection>& connection) {
  const bool keep = connection->exchange->keep;
  const bool unread = connection->exchange->unread;
  EndExchange(connection);
  if (unread) return Linger(connection);
  Finish(connection, keep);
}

// Once per reply, however it ended: the log line, and a stream's producer is told.
void Server::Impl::EndExchange(const std::shared_ptr<Connection>& connection) {
  std::unique_ptr<Exchange> exchange = std::move(connection->exchange);
  if (!exchange) return;
  connection->streamIdle.cancel();
  Response& response = exchange->response;
  if (response.stream) {
    response.stream->SetWake({});
    response.stream->Close();
    if (!exchange->streamOk && response.error.empty()) response.error = "stream ended early";
  }
  if (response.streamDone) response.streamDone();
  if (options_.logRequests) LogLine(exchange->request, response);
}

void Server::Impl::Linger(const std::shared_ptr<Connection>& connection) {
  if (connection->closed) return;
  beast::error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection->buffer.clear();
  connection->lingered = 0;
  connection->lingerUntil = Clock::now() + kLingerTime;
  connection->watch = Watch::kFixed;
  ArmAt(connection, std::min(connection->lingerUntil, Clock::now() + kLingerQuiet));
  LingerRead(connection);
}

void Server::Impl::LingerRead(const std::shared_ptr<Connection>& connection) {
  connection->buffer.clear();
  connection->socket.async_read_some(
      connection->buffer.prepare(kLingerPiece),
      [this, connection](beast::error_code ec, std::size_t n) {
        if (connection->closed) return;
        connection->lingered += n;
        if (ec || connection->lingered >= kLingerBytes) return Close(connection);
        ArmAt(connection, std::min(connection->lingerUntil, Clock::now() + kLingerQuiet));
        LingerRead(connection);
      });
}

// The request of the header just parsed; `pathOk` false when its path has a broken escape
// (the path is then left undecoded).
std::unique_ptr<Exchange> Server::Impl::ExchangeFromHeader(
    const std::shared_ptr<Connection>& connection, bool& pathOk) {
  const auto& message = connection->parser->get();
  auto exchange = std::make_unique<Exchange>();
  Request& request = exchange->request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const std::size_t question = request.target.find('?');
  const std::optional<std::string> path =
      DecodePath(std::string_view(request.target).substr(0, question));
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.remoteAddress = connection->address;
  beast::error_code ec;
  const tcp::endpoint local = connection->socket.local_endpoint(ec);
  if (!ec) request.localAddress = AddressText(local);
  request.stopping = &stopping_;
  request.path = path ? *path : request.target.substr(0, question);
  pathOk = path.has_value();
  exchange->sendBody = message.method() != bhttp::verb::head;
  return exchange;
}

// A worker, while it holds the connection: the length of a body declared by Content-Length
// that is already whole in the connection's buffer, behind its header; 0 for a chunked body,
// one still on its way, or none.
std::size_t Server::Impl::WholeBodyInBuffer(const Connection& connection) {
  const auto declared = connection.parser->content_length();
  if (!declared || *declared > connection.buffer.size()) return 0;
  return static_cast<std::size_t>(*declared);
}

void Server::Impl::Serve(const std::shared_ptr<Connection>& connection) {
  HeaderParser& headerParser = *connection->parser;
  const auto& message = headerParser.get();
  bool pathOk = false;
  auto exchange = ExchangeFromHeader(connection, pathOk);
  Request& request = exchange->request;
  Response& response = exchange->response;
  const bool keep = message.keep_alive();
  const bool hasBody = !headerParser.is_done();
  const bool expectContinue =
      message.version() >= 11 && SameName(request.Header("Expect"), "100-continue");

  if (filter_ && filter_(request, response)) {
    // answered before any route or body
  } else if (!pathOk) {
    // A path with a broken escape is refused after the filter, which sees it undecoded.
    response.status = 400;
  } else {
    const RouteEntry* route = nullptr;
    for (const auto& candidate : routes_) {
      if (candidate.Matches(request)) {
        route = &candidate;
        break;
      }
    }
    if (!route) {
      if (fallback_) {
        RunHandler(fallback_, request, response);
      } else {
        response.status = 404;
      }
    } else {
      if (route->options.prefix) request.pathRest = request.path.substr(route->path.size());
      const auto declared = headerParser.content_length();
      if (declared && *declared > route->options.maxBody) {
        response.status = 413;
        if (refusalHeaders_) refusalHeaders_(request, response);
      } else if (route->bodyHandler) {
        std::unique_ptr<RequestBodySink> sink =
            RunBodyHandler(route->bodyHandler, request, response);
        const std::size_t arrived = hasBody && !expectContinue ? WholeBodyInBuffer(*connection) : 0;
        if (sink && !hasBody) {
          Guarded(response, [&] { sink->Finish(request, response, BodyEnd::kComplete); });
        } else if (sink && arrived > 0) {
          // The whole body came with the header (a small record, a short form): it goes to
          // the sink here, saving the trips to the I/O thread and back that a body still on
          // its way needs.
          const auto bytes = connection->buffer.data();
          base::Error error = WriteGuarded(
              *sink, std::string_view(static_cast<const char*>(bytes.data()), arrived));
          connection->buffer.consume(arrived);
          const BodyEnd end = error ? BodyEnd::kRefused : BodyEnd::kComplete;
          response.error = error.text();
          Guarded(response, [&] { sink->Finish(request, response, end); });
          sink.reset();
          // After a refusal the connection ends as when a body is cut short: with a lingering
          // close, so that what the client still sends cannot reset the reply away.
          exchange->unread = end != BodyEnd::kComplete;
          return HandBack(connection, std::move(exchange), keep && end == BodyEnd::kComplete);
        } else if (sink) {
          // The body arrives on the I/O thread and goes to the sink piece by piece.
          exchange->route = route;
          exchange->expectContinue = expectContinue;
          exchange->keep = keep;
          asio::post(io_, [this, connection, exchange = std::move(exchange),
                           sink = std::move(sink)]() mutable {
            StartBody(connection, std::move(exchange), std::move(sink));
          });
          return;
        }
      } else if (hasBody) {
        // The body arrives on the I/O thread; a worker runs the handler once it is whole.
        exchange->route = route;
        exchange->expectContinue = expectContinue;
        exchange->keep = keep;
        asio::post(io_, [this, connection, exchange = std::move(exchange)]() mutable {
          ReadBody(connection, std::move(exchange));
        });
        return;
      } else {
        RunHandler(route->handler, request, response);
      }
    }
  }

  // A body left unread cannot be told apart from a next request. A client that waits for
  // "100 Continue" and never got it sends no body, so nothing lingers.
  exchange->unread = hasBody && !expectContinue;
  HandBack(connection, std::move(exchange), keep && !hasBody);
}

// A worker: the body is whole in the exchange; the handler runs.
void Server::Impl::ServeWithBody(const std::shared_ptr<Connection>& connection) {
  std::unique_ptr<Exchange> exchange = std::move(connection->exchange);
  RunHandler(exchange->route->handler, exchange->request, exchange->response);
  const bool keep = exchange->keep;
  HandBack(connection, std::move(exchange), keep);
}

void Server::Impl::HandBack(const std::shared_ptr<Connection>& connection,
                            std::unique_ptr<Exchange> exchange, bool keep) {
  exchange->keep = keep && !exchange->response.close && !stopping_.load();
  Request& request = exchange->request;
  request.body.clear();
  request.body.shrink_to_fit();
  exchange->bodyRoom.reset();
  asio::post(io_, [this, connection, exchange = std::move(exchange)]() mutable {
    Deliver(connection, std::move(exchange));
  });
}

void Server::Impl::ReadBody(const std::shared_ptr<Connection>& connection,
                            std::unique_ptr<Exchange> exchange) {
  connection->busy = false;
  connection->exchange = std::move(exchange);
  if (connection->closed) return EndExchange(connection);  // closed by a stop meanwhile
  if (stopping_.load()) return Close(connection);
  // Room for all the body declares, or for none yet when it has no length (it then takes room
  // as it arrives).
  connection->exchange->bodyRoom =
      bodies_.TryTake(connection->address, connection->parser->content_length().value_or(0));
  if (!connection->exchange->bodyRoom)
    return RefuseBodyRoom(connection, !connection->exchange->expectContinue);
  connection->wholeBody.emplace(std::move(*connection->parser));
  connection->wholeBody->eager(true);
  connection->wholeBody->body_limit(connection->exchange->route->options.maxBody);
  WatchProgress(connection);
  if (connection->exchange->expectContinue) {
    return Write(connection, std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n"), {},
                 [this, connection] { ReadBodySome(connection); });
  }
  ReadBodySome(connection);
}

void Server::Impl::ReadBodySome(const std::shared_ptr<Connection>& connection) {
  // Bytes that came with the header are parsed before the socket is read.
  bhttp::async_read_some(
      connection->socket, connection->buffer, *connection->wholeBody,
      [this, connection](beast::error_code ec, std::size_t n) {
        if (connection->closed) return;
        if (n > 0) connection->lastProgress = Clock::now();
        if (ec == bhttp::error::body_limit) return RefuseBody(connection, 413, "body too large");
        if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
            (ec && ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category())) {
          connection->exchange->response.error = "request body: " + ec.message();
          return Close(connection);  // the client went away mid-body
        }
        if (ec) return RefuseBody(connection, 400, "malformed body: " + ec.message());
        BodyBudget::Hold& room = *connection->exchange->bodyRoom;
        const std::size_t size = connection->wholeBody->get().body().size();
        if (size > room.bytes() &&
            !room.Grow((size - room.bytes() + kBodyRoomStep - 1) / kBodyRoomStep * kBodyRoomStep))
          return RefuseBodyRoom(connection, true);
        if (!connection->wholeBody->is_done()) return ReadBodySome(connection);

        connection->exchange->request.body = std::move(connection->wholeBody->get().body());
        connection->wholeBody.reset();
        connection->busy = true;
        connection->watch = Watch::kNone;
        connection->timer.cancel();
        if (pool_.Post([this, connection] { ServeWithBody(connection); },
                       WorkerPool::Kind::kContinue) != WorkerPool::Posted::kQueued) {
          connection->busy = false;
          Close(connection);
        }
      });
}

// A body that breaks its route's limit or the wire rules: the reply goes out at once and
// the rest of the body lingers.
void Server::Impl::RefuseBody(const std::shared_ptr<Connection>& connection, int status,
                              std::string error, bool bodyComing) {
  connection->wholeBody.reset();
  auto exchange = std::move(connection->exchange);
  exchange->bodyRoom.reset();
  exchange->response = Response();
  exchange->response.status = status;
  if (status == 503) exchange->response.AddHeader("Retry-After", std::to_string(kBusyRetrySeconds));
  exchange->response.error = std::move(error);
  if (refusalHeaders_) refusalHeaders_(exchange->request, exchange->response);
  exchange->keep = false;
  exchange->unread = bodyComing;
  connection->busy = true;  // Deliver takes the reply as a worker's
  Deliver(connection, std::move(exchange));
}

// The bodies being read have taken all the room this one could have: the client is told to
// come back later, as for a full queue.
void Server::Impl::RefuseBodyRoom(const std::shared_ptr<Connection>& connection, bool bodyComing) {
  RefuseBody(connection, 503, "no room for request bodies", bodyComing);
}

void Server::Impl::StartBody(const std::shared_ptr<Connection>& connection,
                             std::unique_ptr<Exchange> exchange,
                             std::unique_ptr<RequestBodySink> sink) {
  connection->busy = false;
  connection->exchange = std::move(exchange);
  if (connection->closed) return EndExchange(connection);  // closed by a stop meanwhile
  if (stopping_.load()) return Close(connection);
  connection->streamBody.emplace(std::move(*connection->parser));
  connection->streamBody->eager(true);
  connection->streamBody->body_limit(connection->exchange->route->options.maxBody);
  // Taking nothing never fails; the piece grows only with room from the budget.
  connection->feed =
      std::make_shared<BodyFeed>(std::move(sink), *bodies_.TryTake(connection->address, 0));
  WatchProgress(connection);
  if (connection->exchange->expectContinue) {
    return Write(connection, std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n"), {},
                 [this, connection] { ReadPiece(connection); });
  }
  ReadPiece(connection);
}

// Fills the piece from the bytes the connection holds (those that came with the header
// first), reading the socket when they run out. A piece goes to the sink when it is full,
// when the body ends, or when the client has sent nothing more for now: a fast sender makes
// few large Writes, a slow one gets each piece written as it comes.
void Server::Impl::ReadPiece(const std::shared_ptr<Connection>& connection) {
  BodyFeed& feed = *connection->feed;
  BodyParser& parser = *connection->streamBody;
  beast::error_code ec;
  bool pieceFull = false;
  while (connection->buffer.size() > 0 && !parser.is_done()) {
    auto& body = parser.get().body();
    body.data = feed.piece.data() + feed.filled;
    body.size = feed.piece.size() - feed.filled;
    body.more = true;
    const std::size_t used = parser.put(connection->buffer.data(), ec);
    connection->buffer.consume(used);
    feed.filled = feed.piece.size() - body.size;
    if (ec == bhttp::error::need_buffer) {
      ec = {};
      const std::size_t grown = std::min(kBodyPiece, feed.piece.size() * 4);
      if (grown > feed.piece.size() && feed.growth.Grow(grown - feed.piece.size())) {
        feed.piece.resize(grown);
        continue;
      }
      pieceFull = true;
      break;
    }
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  if (ec == bhttp::error::body_limit)
    return EndBody(connection, BodyEnd::kMalformed, "body too large");
  if (ec) return EndBody(connection, BodyEnd::kMalformed, "malformed body: " + ec.message());

  beast::error_code ignored;
  const std::size_t waiting = connection->socket.available(ignored);
  const bool more = waiting > 0;
  if (feed.filled > 0 && (pieceFull || parser.is_done() || !more)) return WritePiece(connection);
  if (parser.is_done()) return EndBody(connection, BodyEnd::kComplete, {});

  // Room for the next bytes; a chunk header can need more than one read, never a whole piece.
  const std::size_t room = std::min(std::clamp(waiting, kBodyReadMin, kBodyReadMax),
                                    connection->buffer.max_size() - connection->buffer.size());
  if (room == 0) return EndBody(connection, BodyEnd::kMalformed, "body framing too long");
  connection->socket.async_read_some(
      connection->buffer.prepare(room), [this, connection](beast::error_code ec, std::size_t n) {
        if (connection->closed) return;
        if (ec) {
          connection->exchange->response.error = "request body: " + ec.message();
          return Close(connection);  // the client went away mid-body; the sink goes with it
        }
        connection->buffer.commit(n);
        connection->lastProgress = Clock::now();
        ReadPiece(connection);
      });
}

// Reading stops while a worker writes the piece; the deadline waits with it.
void Server::Impl::WritePiece(const std::shared_ptr<Connection>& connection) {
  connection->busy = true;
  connection->watch = Watch::kNone;
  connection->timer.cancel();
  auto task = [this, connection, feed = connection->feed] {
    base::Error error =
        WriteGuarded(*feed->sink, std::string_view(feed->piece.data(), feed->filled));
    asio::post(io_, [this, connection, feed, error = std::move(error)]() mutable {
      PieceWritten(connection, feed, std::move(error));
    });
  };
  if (pool_.Post(std::move(task), WorkerPool::Kind::kContinue) != WorkerPool::Posted::kQueued) {
    connection->busy = false;
    Close(connection);
  }
}

void Server::Impl::PieceWritten(const std::shared_ptr<Connection>& connection,
                                const std::shared_ptr<BodyFeed>& feed, base::Error error) {
  connection->busy = false;
  if (connection->closed || connection->feed != feed) return;
  if (stopping_.load()) return Close(connection);
  if (error) return EndBody(connection, BodyEnd::kRefused, error.text());
  feed->filled = 0;
  if (connection->streamBody->is_done()) return EndBody(connection, BodyEnd::kComplete, {});
  WatchProgress(connection);
  ReadPiece(connection);
}

// The sink's Finish runs on a worker and its reply goes out as a handler's would. A body that
// did not end lingers after the reply.
void Server::Impl::EndBody(const std::shared_ptr<Connection>& connection, BodyEnd end,
                           std::string error) {
  std::shared_ptr<BodyFeed> feed = std::move(connection->feed);
  connection->streamBody.reset();
  std::unique_ptr<Exchange> exchange = std::move(connection->exchange);
  exchange->response.error = std::move(error);
  exchange->unread = end != BodyEnd::kComplete;
  connection->busy = true;
  connection->watch = Watch::kNone;
  connection->timer.cancel();
  // The pool takes ownership through a copyable task; the exchange rides in a shared_ptr.
  auto held = std::make_shared<std::unique_ptr<Exchange>>(std::move(exchange));
  auto task = [this, connection, feed, held, end] {
    std::unique_ptr<Exchange> exchange = std::move(*held);
    Response& response = exchange->response;
    Guarded(response, [&] { feed->sink->Finish(exchange->request, response, end); });
    feed->sink.reset();  // its clean-up runs here, not on the I/O thread
    const bool keep = exchange->keep && end == BodyEnd::kComplete;
    HandBack(connection, std::move(exchange), keep);
  };
  if (pool_.Post(std::move(task), WorkerPool::Kind::kContinue) != WorkerPool::Posted::kQueued) {
    connection->exchange = std::move(*held);
    connection->busy = false;
    Close(connection);
  }
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Stop();
}

void Server::SetFilter(Filter filter) {
  impl_->filter_ = std::move(filter);
}

void Server::SetRefusalHeaders(Handler addHeaders) {
  impl_->refusalHeaders_ = std::move(addHeaders);
}

void Server::Route(std::string method, std::string path, Handler handler, RouteOptions options) {
  impl_->routes_.push_back(
      {std::move(method), std::move(path), std::move(handler), nullptr, options});
}

void Server::StreamRoute(std::string method, std::string path, BodyHandler handler,
                         RouteOptions options) {
  impl_->routes_.push_back(
      {std::move(method), std::move(path), nullptr, std::move(handler), options});
}

void Server::SetFallback(Handler handler) {
  impl_->fallback_ = std::move(handler);
}

base::Error Server::Start() {
  return impl_->Start();
}

void Server::Stop() {
  impl_->Stop();
}

uint16_t Server::port() const {
  return impl_->port();
}

void IgnoreBrokenPipes() {
#ifdef SIGPIPE
  ::signal(SIGPIPE, SIG_IGN);
#endif  // (Windows has no such signal: a write to a closed socket fails there already.)
}

}  // namespace http
