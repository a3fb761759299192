// The producer's end of a stream reply (server-sent events): a bounded queue of pieces between
// the threads that produce them and the connection that writes them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace http {

// Push never blocks: a reader that falls `capacity` pieces behind is dropped instead (its
// connection closes and a page reconnects), so a stuck reader can never hold up the
// producing threads or grow memory without bound. Any thread may push or close; the server
// core takes the pieces on its I/O thread and writes them without waiting for them.
class StreamChannel {
 public:
  enum class PushResult { kQueued, kOverflow, kClosed };

  explicit StreamChannel(std::size_t capacity) : capacity_(capacity) {}

  // A reply made on demand rather than pushed: `next` runs on the server's I/O thread each
  // time the connection can take more, until it returns nullopt (the end of the reply). It
  // must not wait, and an empty piece is skipped. Nothing is queued, so a slow reader costs
  // only the piece being written.
  using Source = std::function<std::optional<std::string>()>;
  static std::shared_ptr<StreamChannel> FromSource(Source next);

  // kOverflow: this piece did not fit, the channel is now dropped and emptied.
  PushResult Push(std::string piece);

  // Ends the stream: pieces still queued are discarded, later pushes are refused, the reply
  // ends cleanly. Idempotent.
  void Close();

  // Server side. What has been queued since the last take, joined (empty text when nothing
  // is); nullopt once the channel is closed or dropped.
  std::optional<std::string> Take();
  // Server side: true when the channel was dropped for a reader that fell behind (the
  // connection closes at once rather than ending the reply).
  bool dropped() const;
  // Server side: `wake` runs on the pushing or closing thread after every push and on close.
  // It runs under the channel's lock, so once SetWake({}) has returned it never runs again
  // (the connection behind it may be gone); it must only schedule work, never wait.
  void SetWake(std::function<void()> wake);

 private:
  const std::size_t capacity_;
  Source source_;  // set once at construction; called only by Take
  mutable base::Mutex mutex_;
  std::deque<std::string> pieces_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  bool dropped_ GUARDED_BY(mutex_) = false;
  std::function<void()> wake_ GUARDED_BY(mutex_);
};

}  // namespace http
