#include "lanHttp/download_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "protocol/protocol.h"

namespace lanHttp {
namespace {

using download::DataEnd;
using download::DataOutcome;
using download::DownloadClient;
using download::HeaderMap;
using download::HeadReply;

// How often a routine waiting on its exchange looks at its stop request.
constexpr std::chrono::milliseconds kPollInterval{1000};

base::Result<http::ClientRequest> RequestFor(const std::string& method, const std::string& url,
                                             const HeaderMap& headers, uint32_t timeoutSeconds,
                                             http::ClientLimits& limits) {
  base::Result<http::ClientRequest> request = http::RequestForUrl(url);
  if (!request.ok()) return request;
  request.value().method = method;
  for (const auto& [name, value] : headers)
    request.value().headers.emplace_back(http::CanonicalHeaderKey(name), value);
  // A peer that accepts and then goes silent fails the exchange long before the whole limit.
  limits.connect = std::chrono::seconds(DownloadClient::kStallSeconds);
  limits.progress = std::chrono::seconds(DownloadClient::kStallSeconds);
  limits.total = std::chrono::seconds(timeoutSeconds);
  limits.maxHeaderBytes = 64 * 1024;
  limits.maxBodyBytes = 0;  // a file of any size; the routine bounds it by the file's size
  return request;
}

// The outcome of one exchange, waited for on the routine's thread.
class Outcome {
 public:
  void Set(base::Result<http::ClientReply> result) {
    {
      base::MutexLock lock(mutex_);
      result_.emplace(std::move(result));
    }
    changed_.NotifyAll();
  }
  // The outcome, once there is one within `patience`.
  std::optional<base::Result<http::ClientReply>> Wait(std::chrono::milliseconds patience) {
    base::MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!result_ && changed_.WaitUntil(mutex_, deadline)) {
    }
    return std::move(result_);
  }

 private:
  base::Mutex mutex_;  // guards result_
  base::CondVar changed_;
  std::optional<base::Result<http::ClientReply>> result_ GUARDED_BY(mutex_);
};

// A data reply on its way from the client's I/O thread to the routine: the status, then the
// body's pieces in order, then the exchange's outcome. The I/O thread only fills and queues
// pieces (no disk write on it); the queue's bound holds the reading (BodySink::Full). The body
// is read into the piece being filled, which belongs to the exchange's strand until it is
// queued, so its bytes are copied once, by the kernel.
class Handoff : public http::BodySink {
 public:
  struct Piece {
    std::unique_ptr<char[]> bytes;  // kPieceBytes of room
    size_t size = 0;                // of which hold the body
  };
  // What the routine takes next.
  struct Next {
    std::optional<int> status;
    std::optional<Piece> piece;
    std::optional<base::Result<http::ClientReply>> end;
  };

  base::Error Begin(const http::ClientReply& header) override {
    {
      base::MutexLock lock(mutex_);
      status_ = header.status;
    }
    changed_.NotifyAll();
    return {};
  }

  std::span<char> Space() override {
    if (!filling_.bytes) filling_.bytes = TakeBuffer();
    return {filling_.bytes.get() + filling_.size, HttpDownloadClient::kPieceBytes - filling_.size};
  }

  base::Error Filled(size_t bytes) override {
    filling_.size += bytes;
    bool wasEmpty = false;
    {
      base::MutexLock lock(mutex_);
      // A full piece goes at once; a part of one only when the routine has nothing else to
      // write, so a slow sender's bytes reach the disk as they come and a fast one's go in
      // whole pieces.
      if (filling_.size < HttpDownloadClient::kPieceBytes && !pieces_.empty()) return {};
      wasEmpty = pieces_.empty();
      queued_ += filling_.size;
      pieces_.push_back(std::move(filling_));
    }
    filling_ = Piece{};
    // A routine waits only on an empty queue; later pieces are there when it comes back.
    if (wasEmpty) changed_.NotifyAll();
    return {};
  }

  base::Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const std::span<char> space = Space();
      const size_t taken = std::min(space.size(), bytes.size());
      std::memcpy(space.data(), bytes.data(), taken);
      bytes.remove_prefix(taken);
      if (base::Error error = Filled(taken)) return error;
    }
    return {};
  }

  bool Full() override {
    base::MutexLock lock(mutex_);
    return pieces_.size() >= kMaxQueuedPieces || queued_ >= HttpDownloadClient::kMaxQueuedBytes;
  }

  // On the exchange's strand, after its last Filled: a part piece still being filled goes first.
  void Finish(base::Result<http::ClientReply> result) {
    {
      base::MutexLock lock(mutex_);
      if (filling_.size > 0) {
        queued_ += filling_.size;
        pieces_.push_back(std::move(filling_));
      }
      end_.emplace(std::move(result));
    }
    filling_ = Piece{};
    changed_.NotifyAll();
  }

  // The status first, then each piece, then the end; nothing when none came within
  // `patience`.
  Next Take(std::chrono::milliseconds patience) {
    Next next;
    base::MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!(status_ && !statusTaken_) && pieces_.empty() && !end_ &&
           changed_.WaitUntil(mutex_, deadline)) {
    }
    if (status_ && !statusTaken_) {
      statusTaken_ = true;
      next.status = status_;
    } else if (!pieces_.empty()) {
      next.piece.emplace(std::move(pieces_.front()));
      pieces_.pop_front();
      queued_ -= next.piece->size;
    } else if (end_) {
      next.end = std::move(end_);
      end_.reset();
    }
    return next;
  }

  // A piece's memory, written out, serves for a later piece.
  void Recycle(Piece piece) {
    base::MutexLock lock(mutex_);
    if (spares_.size() < kMaxSpares) spares_.push_back(std::move(piece.bytes));
  }

 private:
  // Queued pieces; with the one being filled and the one being written, at most four.
  static constexpr size_t kMaxQueuedPieces = 2;
  static constexpr size_t kMaxSpares = 2;

  std::unique_ptr<char[]> TakeBuffer() {
    {
      base::MutexLock lock(mutex_);
      if (!spares_.empty()) {
        std::unique_ptr<char[]> spare = std::move(spares_.back());
        spares_.pop_back();
        return spare;
      }
    }
    // Every byte is written by the body before it is read: no need to clear it first.
    return std::make_unique_for_overwrite<char[]>(HttpDownloadClient::kPieceBytes);
  }

  base::Mutex mutex_;  // guards the members below it
  base::CondVar changed_;
  std::optional<int> status_ GUARDED_BY(mutex_);
  bool statusTaken_ GUARDED_BY(mutex_) = false;
  std::deque<Piece> pieces_ GUARDED_BY(mutex_);
  size_t queued_ GUARDED_BY(mutex_) = 0;
  std::vector<std::unique_ptr<char[]>> spares_ GUARDED_BY(mutex_);
  std::optional<base::Result<http::ClientReply>> end_ GUARDED_BY(mutex_);
  // The exchange's strand's alone (Space, Filled, Write, Finish run there).
  Piece filling_;
};

}  // namespace

HttpDownloadClient::~HttpDownloadClient() {
  client_.Stop();
}

HeadReply HttpDownloadClient::Head(const std::string& url, const HeaderMap& headers,
                                   uint32_t timeoutSeconds,
                                   const download::KeepWaiting& keepWaiting) {
  HeadReply reply;
  http::ClientLimits limits;
  base::Result<http::ClientRequest> request =
      RequestFor("HEAD", url, headers, timeoutSeconds, limits);
  if (!request.ok()) {
    reply.error = request.error();
    return reply;
  }
  auto outcome = std::make_shared<Outcome>();
  const http::ExchangeHandle exchange = client_.Send(
      std::move(request).value(), limits,
      [outcome](base::Result<http::ClientReply> result) { outcome->Set(std::move(result)); });
  std::optional<base::Result<http::ClientReply>> result;
  bool abandoned = false;
  while (!(result = outcome->Wait(kPollInterval))) {
    if (!abandoned && keepWaiting && !keepWaiting()) {
      abandoned = true;
      exchange.Cancel();
    }
  }
  if (abandoned || !result->ok()) {
    reply.error = abandoned ? base::Error("header request abandoned") : http::HostError(*result);
    return reply;
  }
  const http::ClientReply& header = result->value();
  reply.replied = true;
  reply.status = header.status;
  reply.lastModified = std::string(header.Header(protocol::kHeaderLastModified));
  reply.contentLength = std::string(header.Header("Content-Length"));
  return reply;
}

DataOutcome HttpDownloadClient::Post(const std::string& url, const HeaderMap& headers,
                                     const std::string& body, uint32_t timeoutSeconds,
                                     download::DataReceiver& receiver) {
  http::ClientLimits limits;
  base::Result<http::ClientRequest> request =
      RequestFor("POST", url, headers, timeoutSeconds, limits);
  if (!request.ok()) return {DataEnd::kNoReply, request.error()};
  request.value().body = body;
  auto handoff = std::make_shared<Handoff>();
  const http::ExchangeHandle exchange = client_.Send(
      std::move(request).value(), limits,
      [handoff](base::Result<http::ClientReply> result) { handoff->Finish(std::move(result)); },
      handoff);

  bool replied = false;
  bool abandoned = false;
  // Once abandoned, what is still queued is dropped until the exchange has ended: the
  // receiver and the handoff must outlive its last call.
  const auto abandon = [&] {
    abandoned = true;
    exchange.Cancel();
  };
  for (;;) {
    Handoff::Next next = handoff->Take(kPollInterval);
    if (next.end) {
      if (abandoned) return {DataEnd::kAbandoned, {}};
      if (next.end->ok()) return {DataEnd::kComplete, {}};
      return {replied ? DataEnd::kFailed : DataEnd::kNoReply, http::HostError(*next.end)};
    }
    if (abandoned) continue;
    if (next.status) {
      replied = true;
      if (!receiver.OnReply(*next.status)) abandon();
    } else if (next.piece) {
      // Room in the queue again: the I/O thread reads on if the bound held it.
      exchange.Resume();
      if (!receiver.OnData(next.piece->bytes.get(), next.piece->size)) abandon();
      handoff->Recycle(std::move(*next.piece));
    } else if (!receiver.KeepWaiting()) {
      abandon();
    }
  }
}

}  // namespace lanHttp
