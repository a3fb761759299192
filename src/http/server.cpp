// The server core on Boost.Asio and Boost.Beast. Beast is included here only (it costs many
// seconds of compile time per file that includes it).
//
// A connection lives in two phases. Waiting for and reading a request header happens on the
// one I/O thread with asynchronous reads and a deadline timer, so idle, slow or oversized
// clients cost a socket and a small buffer, never a thread. A complete header moves the
// connection to a worker, which uses the socket directly (non-blocking, with poll() for the
// deadlines) to read the body, run the handler and write the reply, and then posts the
// connection back to the I/O thread. Only the phase's owner touches the socket object;
// Stop() merely shuts a busy connection's socket down, which makes the worker's next I/O fail.
#include "http/server.h"
#include "base/mutex.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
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
// After a reply that leaves a body unread, the rest is drained for this long (at most this
// many bytes) before the socket closes, so the client reads the reply instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;
using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

std::string AddressText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

// Waits until `fd` is ready for `events`; false on timeout, stop or a socket error.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout,
             const std::atomic<bool>& stopping) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (stopping.load()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    // Short slices so that a stop is seen even where a shutdown does not wake the poll.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 250)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// Up to `size` workers, each started only when a task finds no idle one, so an idle server
// holds no worker threads and a busy one never more than `size`. Workers stay once started.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t size) : size_(std::max<std::size_t>(size, 1)) {}
  ~WorkerPool() { Stop(); }

  // False once stopped (the task is dropped).
  bool Post(std::function<void()> task) {
    {
      base::MutexLock lock(mutex_);
      if (stopped_) return false;
      tasks_.push_back(std::move(task));
      if (idle_ < tasks_.size() && threads_.size() < size_)
        threads_.emplace_back([this] { Run(); });
    }
    ready_.NotifyOne();
    return true;
  }
  // Drops the waiting tasks and waits for the running ones.
  void Stop() {
    std::deque<std::function<void()>> dropped;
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
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  const std::size_t size_;
  base::Mutex mutex_;
  base::CondVar ready_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  std::size_t idle_ GUARDED_BY(mutex_) = 0;  // workers waiting for a task
  bool stopped_ GUARDED_BY(mutex_) = false;
};

struct RouteEntry {
  std::string method;
  std::string path;
  Handler handler;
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

}  // namespace

class Connection;

class Server::Impl {
 public:
  explicit Impl(ServerOptions options) : options_(std::move(options)), pool_(options_.workers) {}

  base::Error Start();
  void Stop();
  uint16_t port() const { return port_.load(); }

  // The I/O thread's side of a connection.
  void Accept();
  void ReadHeader(const std::shared_ptr<Connection>& connection);
  void ParseHeader(const std::shared_ptr<Connection>& connection);
  void Arm(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds timeout);
  void Close(const std::shared_ptr<Connection>& connection);
  void Admit(tcp::socket socket);
  void Finish(const std::shared_ptr<Connection>& connection, bool keep);
  void RefuseHeader(const std::shared_ptr<Connection>& connection, int status);
  void Drain(const std::shared_ptr<Connection>& connection);

  // A worker's side.
  void Serve(const std::shared_ptr<Connection>& connection);

  const ServerOptions options_;
  Filter filter_;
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

class Connection {
 public:
  Connection(tcp::socket s, std::string address, std::size_t headerLimit)
      : socket(std::move(s)),
        timer(socket.get_executor()),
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
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  std::optional<HeaderParser> parser;
  const std::string address;
  std::list<std::shared_ptr<Connection>>::iterator entry;
  Clock::time_point idleSince = Clock::now();
  bool busy = false;       // a worker owns the socket
  bool keptAlive = false;  // waiting for a request after an earlier one
  bool closed = false;
};

namespace {

// Writes every byte (non-blocking socket, poll for progress); false when the client stalls
// or goes away or the server stops.
bool SendAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout,
             const std::atomic<bool>& stopping, bool more = false) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, timeout, stopping)) return false;
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return !stopping.load();
}

bool SendFile(int socket, int file, int64_t offset, int64_t length,
              std::chrono::milliseconds timeout, const std::atomic<bool>& stopping) {
  off_t at = static_cast<off_t>(offset);
  int64_t left = length;
  while (left > 0) {
    if (stopping.load()) return false;
    const ssize_t n =
        ::sendfile(socket, file, &at, static_cast<std::size_t>(std::min<int64_t>(left, 1 << 30)));
    if (n > 0) {
      left -= n;
    } else if (n == 0) {
      return false;  // the file shrank: the body ends short
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(socket, POLLOUT, timeout, stopping)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The body of one request, parsed from the connection's buffer and socket in the caller's
// pieces. Sends "100 Continue" before the first read when the client waits for it.
class ParsedBody final : public BodySource {
 public:
  ParsedBody(Connection& connection, BodyParser& parser, const ServerOptions& options,
             const std::atomic<bool>& stopping, bool expectContinue)
      : connection_(connection),
        parser_(parser),
        options_(options),
        stopping_(stopping),
        expectContinue_(expectContinue) {}

  base::Result<std::size_t> Read(char* data, std::size_t capacity) override {
    if (parser_.is_done()) return std::size_t{0};
    if (failed_) return base::Error("request body failed");
    if (capacity == 0) return base::Error("no room for body bytes");
    const int fd = connection_.socket.native_handle();
    for (;;) {
      if (connection_.buffer.size() == 0) {
        if (auto error = Fill(fd)) return Fail(std::move(error));
      }
      parser_.get().body().data = data;
      parser_.get().body().size = capacity;
      parser_.get().body().more = true;
      beast::error_code ec;
      const std::size_t used = parser_.put(connection_.buffer.data(), ec);
      connection_.buffer.consume(used);
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec == bhttp::error::body_limit) return Fail(base::Error("body too large"), true);
      if (ec) return Fail(base::Error("malformed body: " + ec.message()));
      const std::size_t produced = capacity - parser_.get().body().size;
      if (produced > 0 || parser_.is_done()) return produced;
      if (used == 0 && connection_.buffer.size() > 0) {
        // The parser wants more than the buffer holds (a chunk header split across reads).
        if (auto error = Fill(fd)) return Fail(std::move(error));
      }
    }
  }

  bool done() const { return parser_.is_done(); }
  bool tooLarge() const { return tooLarge_; }

 private:
  base::Error Fill(int fd) {
    if (expectContinue_) {
      expectContinue_ = false;
      if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", options_.progressTimeout, stopping_))
        return base::Error("client went away");
    }
    if (connection_.buffer.size() + kBodyPiece > connection_.buffer.max_size())
      return base::Error("body framing too long");
    for (;;) {
      auto space = connection_.buffer.prepare(kBodyPiece);
      const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
      if (n > 0) {
        connection_.buffer.commit(static_cast<std::size_t>(n));
        return {};
      }
      if (n == 0) return base::Error("client closed the connection mid-body");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error(std::strerror(errno));
      if (!WaitFor(fd, POLLIN, options_.progressTimeout, stopping_))
        return base::Error(stopping_.load() ? "server stopping" : "request body stalled");
    }
  }
  base::Error Fail(base::Error error, bool tooLarge = false) {
    failed_ = true;
    tooLarge_ = tooLarge;
    return error;
  }

  Connection& connection_;
  BodyParser& parser_;
  const ServerOptions& options_;
  const std::atomic<bool>& stopping_;
  bool expectContinue_;
  bool failed_ = false;
  bool tooLarge_ = false;
};

// Drains what a client still sends after a refusal, briefly, then lets the socket close.
void Linger(int fd, const std::atomic<bool>& stopping) {
  ::shutdown(fd, SHUT_WR);
  std::vector<char> sink(64 * 1024);
  const auto deadline = Clock::now() + kLingerTime;
  std::size_t drained = 0;
  while (drained < kLingerBytes && Clock::now() < deadline) {
    const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
    if (n > 0) {
      drained += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !WaitFor(fd, POLLIN, left, stopping)) return;
  }
}

std::string HeaderBlock(const Response& response) {
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

base::Error Server::Impl::Start() {
  // sendfile(2) has no MSG_NOSIGNAL: a reply to a client that has gone must fail, not kill.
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

void Server::Impl::Stop() {
  base::MutexLock lock(stopMutex_);
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  if (!started_) return;
  std::promise<void> closed;
  asio::post(io_, [this, &closed] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    acceptPause_.cancel();
    for (auto& connection : connections_) {
      if (connection->busy) {
        ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
      } else {
        connection->closed = true;
        connection->timer.cancel();
        connection->socket.close(ignored);
      }
    }
    closed.set_value();
  });
  closed.get_future().wait();
  pool_.Stop();  // the running handlers end quickly: their sockets are shut down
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
  const int yes = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

  // At a cap, the connection that has waited longest without a request in progress gives
  // way; when every connection is busy, the newcomer is turned away.
  auto evictOldestIdle = [this](const std::string* sameAddress) {
    std::shared_ptr<Connection> oldest;
    for (const auto& connection : connections_) {
      if (connection->busy || (sameAddress && connection->address != *sameAddress)) continue;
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
  connection->timer.expires_after(timeout);
  connection->timer.async_wait([this, connection](beast::error_code ec) {
    if (ec || connection->closed || connection->busy) return;
    if (connection->timer.expiry() > Clock::now()) return;  // re-armed meanwhile
    Close(connection);
  });
}

void Server::Impl::Close(const std::shared_ptr<Connection>& connection) {
  if (connection->closed) return;
  connection->closed = true;
  beast::error_code ignored;
  connection->timer.cancel();
  connection->socket.close(ignored);
  if (auto it = perAddress_.find(connection->address); it != perAddress_.end()) {
    if (--it->second == 0) perAddress_.erase(it);
  }
  connections_.erase(connection->entry);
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
  connection->timer.cancel();
  if (!pool_.Post([this, connection] { Serve(connection); })) {
    connection->busy = false;
    Close(connection);
  }
}

// A header that cannot be read gets a bare reply and the connection ends; nothing of it is
// logged beyond that (it may be any bytes at all). What the client still sends is read and
// dropped for a moment, so that closing does not reset the connection before the client
// has read the reply.
void Server::Impl::RefuseHeader(const std::shared_ptr<Connection>& connection, int status) {
  auto reply = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status) + " " +
                                             ReasonPhrase(status) +
                                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Arm(connection, kLingerTime * 2);
  asio::async_write(connection->socket, asio::buffer(*reply),
                    [this, connection, reply](beast::error_code ec, std::size_t) {
                      if (connection->closed) return;
                      if (ec) return Close(connection);
                      ::shutdown(connection->socket.native_handle(), SHUT_WR);
                      connection->buffer.clear();
                      Drain(connection);
                    });
}

void Server::Impl::Drain(const std::shared_ptr<Connection>& connection) {
  connection->socket.async_read_some(connection->buffer.prepare(kHeaderReadPiece),
                                     [this, connection](beast::error_code ec, std::size_t) {
                                       if (connection->closed) return;
                                       if (ec) return Close(connection);
                                       Drain(connection);
                                     });
}

void Server::Impl::Finish(const std::shared_ptr<Connection>& connection, bool keep) {
  connection->busy = false;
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

void Server::Impl::Serve(const std::shared_ptr<Connection>& connection) {
  const int fd = connection->socket.native_handle();
  HeaderParser& headerParser = *connection->parser;
  const auto& message = headerParser.get();

  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const std::size_t question = request.target.find('?');
  const std::optional<std::string> path =
      DecodePath(std::string_view(request.target).substr(0, question));
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.remoteAddress = connection->address;
  request.stopping = &stopping_;
  // A path with a broken escape is refused after the filter, which sees it undecoded.
  request.path = path ? *path : request.target.substr(0, question);

  const bool isHead = message.method() == bhttp::verb::head;
  bool keep = message.keep_alive();
  const bool hasBody = !headerParser.is_done();
  const bool expectContinue =
      message.version() >= 11 && SameName(request.Header("Expect"), "100-continue");
  BodyParser bodyParser(std::move(headerParser));
  bodyParser.eager(true);
  ParsedBody body(*connection, bodyParser, options_, stopping_, expectContinue);

  Response response;
  auto run = [&](const Handler& handler) {
    try {
      handler(request, response);
    } catch (const std::exception& failure) {
      response = Response();
      response.status = 500;
      response.error = failure.what();
    } catch (...) {
      response = Response();
      response.status = 500;
      response.error = "unknown failure";
    }
  };

  if (filter_ && filter_(request, response)) {
    // answered before any route or body
  } else if (!path) {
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
        run(fallback_);
      } else {
        response.status = 404;
      }
    } else {
      if (route->options.prefix) request.pathRest = request.path.substr(route->path.size());
      const auto declared = bodyParser.content_length();
      bodyParser.body_limit(route->options.maxBody);
      if (declared && *declared > route->options.maxBody) {
        response.status = 413;
      } else if (route->options.streamBody) {
        request.bodySource = &body;
        run(route->handler);
      } else {
        thread_local std::vector<char> piece(kBodyPiece);
        base::Error failure;
        for (;;) {
          auto got = body.Read(piece.data(), piece.size());
          if (!got.ok()) {
            failure = got.error();
            break;
          }
          if (got.value() == 0) break;
          request.body.append(piece.data(), got.value());
        }
        if (failure) {
          response.status = body.tooLarge() ? 413 : 400;
          response.error = failure.text();
        } else {
          run(route->handler);
        }
      }
    }
  }

  // Whatever the handler left unread cannot be told apart from a next request.
  const bool unread = hasBody && !body.done();
  if (unread || response.close || stopping_.load()) keep = false;

  const bool isStream = static_cast<bool>(response.stream);
  const bool isFile = response.file.valid();
  if (isStream) {
    response.SetHeader("Transfer-Encoding", "chunked");
  } else if (response.Header("Content-Length").empty()) {
    const int64_t length =
        isFile ? response.fileLength : static_cast<int64_t>(response.body.size());
    response.AddHeader("Content-Length", std::to_string(length));
  }
  if (!keep) response.SetHeader("Connection", "close");

  bool sent = SendAll(fd, HeaderBlock(response), options_.progressTimeout, stopping_,
                      !isHead && (isFile || !response.body.empty()));
  if (sent && !isHead) {
    if (isFile) {
      sent = SendFile(fd, response.file.get(), response.fileOffset, response.fileLength,
                      options_.progressTimeout, stopping_);
    } else if (isStream) {
      while (sent) {
        std::optional<std::string> piece = response.stream();
        if (!piece) break;
        if (piece->empty()) continue;
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
        sent =
            SendAll(fd, std::string(size) + *piece + "\r\n", options_.progressTimeout, stopping_);
      }
      if (sent) sent = SendAll(fd, "0\r\n\r\n", options_.progressTimeout, stopping_);
    } else if (!response.body.empty()) {
      sent = SendAll(fd, response.body, options_.progressTimeout, stopping_);
    }
  }
  if (response.streamDone) response.streamDone();
  if (options_.logRequests) LogLine(request, response);
  if (!sent) keep = false;
  if (sent && unread) Linger(fd, stopping_);

  asio::post(io_, [this, connection, keep] { Finish(connection, keep); });
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Stop();
}

void Server::SetFilter(Filter filter) {
  impl_->filter_ = std::move(filter);
}

void Server::Route(std::string method, std::string path, Handler handler, RouteOptions options) {
  impl_->routes_.push_back({std::move(method), std::move(path), std::move(handler), options});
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
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace http
