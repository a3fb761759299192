#include "http/client.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "base/mutex.h"

namespace http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// Body bytes taken from the parser per read; also the most a reply holds beyond its header
// before a sink or the collected body takes them.
constexpr size_t kReadChunk = 64 * 1024;

// A failed exchange: the reply carries why, the error the text and its coarse kind.
base::Result<ClientReply> Failed(ClientFailure failure, std::string text) {
  base::ErrorKind kind = base::ErrorKind::kOther;
  if (failure == ClientFailure::kBadRequest) kind = base::ErrorKind::kInvalid;
  if (failure == ClientFailure::kUnreachable || failure == ClientFailure::kTimedOut)
    kind = base::ErrorKind::kUnavailable;
  ClientReply reply;
  reply.failure = failure;
  return {std::move(reply), base::Error(kind, std::move(text))};
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Why a request cannot go out as given: a method or header name that is not a token, or a
// value that would break the request apart. Empty when it can.
std::string Unsendable(const ClientRequest& request) {
  if (!IsToken(request.method)) return "invalid method " + request.method;
  if (request.target.empty() || request.target.find_first_of(" \r\n\t") != std::string::npos ||
      request.target.find('\0') != std::string::npos)
    return "invalid target";
  for (const auto& [name, value] : request.headers)
    if (!IsToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return "invalid header field " + name;
  return {};
}

base::Result<ClientReply> Refused(base::Error error) {
  ClientReply reply;
  reply.failure = ClientFailure::kRefused;
  return {std::move(reply), std::move(error)};
}

}  // namespace

std::string_view ClientReply::Header(std::string_view name) const {
  for (const auto& [field, value] : headers)
    if (SameName(field, name)) return value;
  return {};
}

// One request and its reply. Everything runs on its strand: the socket's and the timers'
// handlers, and the cancellations and resumptions others post; so no member needs a lock.
// `done_` makes the first outcome (reply, error, deadline or stop) the only one.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Finished = std::function<void(uint64_t id)>;

  Exchange(asio::io_context& io, uint64_t id, ClientRequest request, ClientLimits limits,
           ReplyHandler done, std::shared_ptr<BodySink> sink, Finished finished)
      : strand_(asio::make_strand(io)),
        socket_(strand_),
        totalTimer_(strand_),
        phaseTimer_(strand_),
        id_(id),
        request_(std::move(request)),
        limits_(limits),
        handler_(std::move(done)),
        sink_(std::move(sink)),
        finished_(std::move(finished)) {}

  void Start() {
    asio::post(strand_, [self = shared_from_this()] { self->Connect(); });
  }

  void Cancel() {
    asio::post(strand_, [self = shared_from_this()] {
      self->Fail(Failed(ClientFailure::kStopped, "HTTP exchange stopped"));
    });
  }

  void Resume() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->done_ || !self->held_) return;
      self->held_ = false;
      self->ArmProgress();
      self->ReadOn();
    });
  }

 private:
  void Connect() {
    if (done_) return;  // stopped before it began
    beast::error_code ec;
    const asio::ip::address address = asio::ip::make_address(request_.address, ec);
    if (ec) {
      Fail(Failed(ClientFailure::kBadRequest, "not a numeric address: " + request_.address));
      return;
    }
    if (const std::string why = Unsendable(request_); !why.empty()) {
      Fail(Failed(ClientFailure::kBadRequest, why));
      return;
    }
    if (limits_.total.count() > 0) {
      totalTimer_.expires_after(limits_.total);
      totalTimer_.async_wait([self = shared_from_this()](beast::error_code waited) {
        if (!waited) self->Fail(Failed(ClientFailure::kTimedOut, "HTTP exchange timed out"));
      });
    }
    ArmPhase(limits_.connect, "connection timed out");
    socket_.async_connect(
        tcp::endpoint(address, request_.port),
        [self = shared_from_this()](beast::error_code connected) { self->OnConnect(connected); });
  }

  void OnConnect(beast::error_code ec) {
    if (done_) return;
    if (ec) {
      Fail(Failed(ClientFailure::kUnreachable, "connect: " + ec.message()));
      return;
    }
    connected_ = true;
    PrepareRequest();
    ArmProgress();
    WriteSome();
  }

  void PrepareRequest() {
    message_.method_string(request_.method);
    message_.target(request_.target);
    message_.version(11);
    bool hasHost = false;
    for (const auto& [name, value] : request_.headers) {
      hasHost = hasHost || SameName(name, "Host");
      message_.insert(name, value);
    }
    if (!hasHost) {
      const bool v6 = request_.address.find(':') != std::string::npos;
      const std::string host = v6 ? "[" + request_.address + "]" : request_.address;
      message_.set(bhttp::field::host, host + ":" + std::to_string(request_.port));
    }
    // One request per connection: the reply ends where the connection does, at the latest.
    message_.keep_alive(false);
    message_.body() = std::move(request_.body);
    message_.prepare_payload();
    serializer_.emplace(message_);
  }

  void WriteSome() {
    bhttp::async_write_some(
        socket_, *serializer_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    if (done_) return;
    if (ec) {
      Fail(Failed(ClientFailure::kUnreachable, "send: " + ec.message()));
      return;
    }
    ArmProgress();
    if (!serializer_->is_done()) {
      WriteSome();
      return;
    }
    parser_.header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(limits_.maxHeaderBytes, UINT32_MAX)));
    // A reply to HEAD announces a body it does not carry.
    if (message_.method() == bhttp::verb::head) parser_.skip(true);
    if (limits_.maxBodyBytes > 0)
      parser_.body_limit(limits_.maxBodyBytes);
    else
      parser_.body_limit(boost::none);
    ReadSome();
  }

  void ReadSome() {
    parser_.get().body().data = chunk_.data();
    parser_.get().body().size = chunk_.size();
    bhttp::async_read_some(
        socket_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (done_) return;
    if (ec == bhttp::error::need_buffer) ec = {};  // the chunk is full; taken below
    if (ec) {
      FailRead(ec);
      return;
    }
    ArmProgress();
    if (parser_.is_header_done() && !headerSeen_) {
      headerSeen_ = true;
      // Each body read asks for as much as the buffer holds: reads of kReadChunk, not of the
      // 512 bytes the buffer started with (an exchange that waits for its header costs less).
      buffer_.reserve(kReadChunk);
      const auto& header = parser_.get();
      reply_.status = static_cast<int>(header.result_int());
      reply_.reason = std::string(header.reason());
      for (const auto& field : header)
        reply_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (sink_) {
        if (base::Error error = sink_->Begin(reply_)) {
          Fail(Refused(std::move(error)));
          return;
        }
      }
    }
    const size_t taken = chunk_.size() - parser_.get().body().size;
    if (taken > 0) {
      const std::string_view bytes(chunk_.data(), taken);
      if (sink_) {
        if (base::Error error = sink_->Write(bytes)) {
          Fail(Refused(std::move(error)));
          return;
        }
      } else {
        reply_.body.append(bytes);
      }
    }
    if (parser_.is_done()) {
      Succeed();
      return;
    }
    if (!rawLeft_ && sink_ && buffer_.size() == 0 && parser_.is_header_done() &&
        !parser_.chunked() && parser_.content_length_remaining() && !sink_->Space().empty()) {
      // The rest of the body is a known count of bytes, none of them read yet: they go from the
      // socket into the sink's memory, past the parser and its buffer.
      rawLeft_ = *parser_.content_length_remaining();
    }
    HoldOrReadOn();
  }

  // Until Resume when the sink is full: no read in flight, and no deadline for the peer's
  // silence.
  void HoldOrReadOn() {
    if (sink_ && sink_->Full()) {
      held_ = true;
      RestPhase();
      return;
    }
    ReadOn();
  }

  void ReadOn() {
    if (rawLeft_)
      ReadRaw();
    else
      ReadSome();
  }

  void ReadRaw() {
    const std::span<char> space = sink_->Space();
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(space.size(), *rawLeft_));
    socket_.async_read_some(asio::buffer(space.data(), wanted),
                            [self = shared_from_this()](beast::error_code ec, size_t read) {
                              self->OnRawRead(ec, read);
                            });
  }

  void OnRawRead(beast::error_code ec, size_t read) {
    if (done_) return;
    if (read > 0) {
      ArmProgress();
      *rawLeft_ -= read;
      if (base::Error error = sink_->Filled(read)) {
        Fail(Refused(std::move(error)));
        return;
      }
    }
    if (*rawLeft_ == 0) {
      Succeed();
      return;
    }
    if (ec) {
      FailRead(ec);
      return;
    }
    HoldOrReadOn();
  }

  void FailRead(beast::error_code ec) {
    if (ec == bhttp::error::body_limit)
      Fail(Failed(ClientFailure::kTooLarge, "reply body over its limit"));
    else if (ec == bhttp::error::header_limit)
      Fail(Failed(ClientFailure::kTooLarge, "reply header over its limit"));
    else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
             ec == bhttp::error::partial_message || ec == asio::error::connection_reset)
      Fail(Failed(ClientFailure::kUnreachable, "connection closed before the reply ended"));
    else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category())
      Fail(Failed(ClientFailure::kBadReply, "bad reply: " + ec.message()));
    else
      Fail(Failed(ClientFailure::kUnreachable, "receive: " + ec.message()));
  }

  // The connect deadline, then the no-progress deadline, share one timer: each arming
  // supersedes the last, and a wait that had already fired before it was superseded is
  // recognised by its generation and ignored.
  void ArmPhase(std::chrono::milliseconds after, const char* what) {
    progressArmed_ = false;
    const uint64_t generation = ++phaseGeneration_;
    phaseTimer_.expires_after(after);
    phaseTimer_.async_wait([self = shared_from_this(), generation, what](beast::error_code ec) {
      if (ec || generation != self->phaseGeneration_) return;
      self->Fail(Failed(ClientFailure::kTimedOut, what));
    });
  }
  // Progress moves the deadline without touching the timer (a read every few microseconds
  // would otherwise cancel and start a wait each time): a wait that ends before the moved
  // deadline waits again for the rest.
  void ArmProgress() {
    if (limits_.progress.count() <= 0) {
      RestPhase();  // the connect deadline is over, and no other follows
      return;
    }
    lastProgress_ = std::chrono::steady_clock::now();
    if (progressArmed_) return;
    progressArmed_ = true;
    WaitForProgress(lastProgress_ + limits_.progress);
  }
  void WaitForProgress(std::chrono::steady_clock::time_point due) {
    const uint64_t generation = ++phaseGeneration_;
    phaseTimer_.expires_at(due);
    phaseTimer_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->phaseGeneration_) return;
      const auto movedTo = self->lastProgress_ + self->limits_.progress;
      if (std::chrono::steady_clock::now() < movedTo) {
        self->WaitForProgress(movedTo);
        return;
      }
      self->Fail(Failed(ClientFailure::kTimedOut, "no progress on the HTTP exchange"));
    });
  }
  // No deadline runs until the next arming.
  void RestPhase() {
    progressArmed_ = false;
    ++phaseGeneration_;
    phaseTimer_.cancel();
  }

  void Succeed() {
    reply_.connected = true;
    Complete(std::move(reply_));
  }
  void Fail(base::Result<ClientReply> failure) { Complete(std::move(failure)); }

  void Complete(base::Result<ClientReply> outcome) {
    if (done_) return;
    done_ = true;
    if (!outcome.ok()) outcome.value().connected = connected_;
    RestPhase();
    totalTimer_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    finished_(id_);
    ReplyHandler handler = std::move(handler_);
    handler(std::move(outcome));
    sink_.reset();
  }

  Strand strand_;
  tcp::socket socket_;
  asio::steady_timer totalTimer_;
  asio::steady_timer phaseTimer_;
  const uint64_t id_;
  ClientRequest request_;
  const ClientLimits limits_;
  ReplyHandler handler_;
  std::shared_ptr<BodySink> sink_;
  const Finished finished_;

  bhttp::request<bhttp::string_body> message_;
  std::optional<bhttp::request_serializer<bhttp::string_body>> serializer_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  beast::flat_buffer buffer_;
  std::array<char, kReadChunk> chunk_{};
  ClientReply reply_;
  bool headerSeen_ = false;
  bool held_ = false;  // the sink was Full: no read until Resume
  // Body bytes still to come straight into the sink's memory, once the parser is past them.
  std::optional<uint64_t> rawLeft_;
  bool progressArmed_ = false;  // a wait for the no-progress deadline is pending
  std::chrono::steady_clock::time_point lastProgress_;
  bool connected_ = false;
  bool done_ = false;
  uint64_t phaseGeneration_ = 0;
};

// Shared with the exchanges' bookkeeping callback, which may run while the client stops.
class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  explicit Impl(size_t threads) : work_(asio::make_work_guard(io_)) {
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  ExchangeHandle Send(ClientRequest request, ClientLimits limits, ReplyHandler done,
                      std::shared_ptr<BodySink> sink) {
    std::shared_ptr<Exchange> exchange;
    {
      base::MutexLock lock(mutex_);
      if (!stopped_) {
        const uint64_t id = nextId_++;
        exchange = std::make_shared<Exchange>(io_, id, std::move(request), limits, std::move(done),
                                              std::move(sink),
                                              [weak = weak_from_this()](uint64_t finished) {
                                                if (auto self = weak.lock()) self->Forget(finished);
                                              });
        live_.emplace(id, exchange);
      }
    }
    if (!exchange) {
      done(Failed(ClientFailure::kStopped, "HTTP client stopped"));
      return ExchangeHandle();
    }
    exchange->Start();
    return ExchangeHandle(exchange);
  }

  void Stop() {
    // Held throughout, so that a second caller returns only once the threads have ended too.
    base::MutexLock stopping(stopLock_);
    std::vector<std::shared_ptr<Exchange>> running;
    {
      base::MutexLock lock(mutex_);
      stopped_ = true;
      for (const auto& [id, weak] : live_)
        if (auto exchange = weak.lock()) running.push_back(std::move(exchange));
    }
    for (const auto& exchange : running) exchange->Cancel();
    running.clear();
    // The loop ends once the cancelled exchanges have run their handlers and let go.
    work_.reset();
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  void Forget(uint64_t id) {
    base::MutexLock lock(mutex_);
    live_.erase(id);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  base::Mutex stopLock_;  // held for the whole of Stop
  std::vector<std::thread> threads_ GUARDED_BY(stopLock_);

  base::Mutex mutex_;  // guards the members below
  bool stopped_ GUARDED_BY(mutex_) = false;
  uint64_t nextId_ GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, std::weak_ptr<Exchange>> live_ GUARDED_BY(mutex_);
};

Client::Client(Options options) : impl_(std::make_shared<Impl>(options.threads)) {}

Client::~Client() {
  Stop();
}

ExchangeHandle Client::Send(ClientRequest request, ClientLimits limits, ReplyHandler done,
                            std::shared_ptr<BodySink> sink) {
  return impl_->Send(std::move(request), limits, std::move(done), std::move(sink));
}

base::Result<ClientReply> Client::Fetch(ClientRequest request, ClientLimits limits,
                                        std::shared_ptr<BodySink> sink) {
  std::promise<base::Result<ClientReply>> outcome;
  std::future<base::Result<ClientReply>> ready = outcome.get_future();
  Send(
      std::move(request), limits,
      [&outcome](base::Result<ClientReply> result) { outcome.set_value(std::move(result)); },
      std::move(sink));
  return ready.get();
}

void Client::Stop() {
  impl_->Stop();
}

void ExchangeHandle::Cancel() const {
  if (auto exchange = exchange_.lock()) exchange->Cancel();
}

void ExchangeHandle::Resume() const {
  if (auto exchange = exchange_.lock()) exchange->Resume();
}

base::Result<ClientRequest> RequestForUrl(std::string_view url) {
  const auto invalid = [url] {
    return base::Error(base::ErrorKind::kInvalid,
                       "not a URL of a numeric address: " + std::string(url));
  };
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return invalid();
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (target.front() == '?') return invalid();  // "http://host?q" names no path
  if (target.find('#') != std::string_view::npos) return invalid();

  ClientRequest request;
  std::string_view host = authority;
  std::string_view port;
  if (authority.substr(0, 1) == "[") {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return invalid();
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  beast::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (ec) return invalid();
  request.address = std::string(host);
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return invalid();
    const unsigned long number = std::stoul(std::string(port));
    if (number == 0 || number > 65535) return invalid();
    request.port = static_cast<uint16_t>(number);
  }
  request.target = std::string(target);
  return request;
}

base::ErrorKind KindOfStatus(int status) {
  switch (status) {
    case 404:
      return base::ErrorKind::kNotFound;
    case 410:
      return base::ErrorKind::kExpired;
    default:
      return base::ErrorKind::kOther;
  }
}

base::Error StatusError(int status, std::string_view reason) {
  std::string text = "服务器错误状态码为" + std::to_string(status);
  // A reply may pad its reason or give none; the standard phrase stands in for a missing one.
  while (!reason.empty() && (reason.front() == ' ' || reason.front() == '\t'))
    reason.remove_prefix(1);
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\t'))
    reason.remove_suffix(1);
  if (reason.empty()) reason = StatusReasonPhrase(status);
  if (!reason.empty()) {
    text.push_back(' ');
    text += reason;
  }
  return base::Error(KindOfStatus(status), std::move(text));
}

base::Error HostError(const base::Result<ClientReply>& failed) {
  switch (failed.value().failure) {
    case ClientFailure::kUnreachable:
    case ClientFailure::kTimedOut:
      return base::Error(base::ErrorKind::kUnreachable, failed.error().text());
    case ClientFailure::kTooLarge:
      return base::Error(std::string(kReplyTooLarge));
    default:
      return failed.error();
  }
}

}  // namespace http
