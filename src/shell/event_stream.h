// The per-client half of the page's Server-Sent-Events stream: formatting of one event and a
// bounded queue between the threads that emit and the server worker that writes the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/mutex.h"

namespace shell {

// One event as it goes on the wire: "event: <name>\ndata: <payload as one line of JSON>\n\n".
// Line breaks in `name` are dropped (they would end the field); invalid UTF-8 in the payload
// is replaced rather than failing the whole event.
std::string FormatEvent(std::string_view name, const nlohmann::ordered_json& payload);

// Frames waiting for one connected client. Push never blocks: a client that falls
// `capacity` frames behind is closed instead (its stream ends and the page reconnects), so a
// stuck page can never hold up the emitting threads or grow memory without bound.
class EventStreamQueue {
 public:
  enum class PushResult { kQueued, kOverflow, kClosed };

  explicit EventStreamQueue(std::size_t capacity) : capacity_(capacity) {}

  // Any thread. kOverflow: this frame did not fit, the queue is now closed and emptied.
  PushResult Push(std::string frame);

  // The writer thread. Waits up to `wait` for frames and returns all queued frames joined
  // (empty text when the wait ran out); nullopt once the queue is closed.
  std::optional<std::string> Take(std::chrono::milliseconds wait);

  // Ends the stream: wakes the writer, later pushes are refused. Any thread, idempotent.
  void Close();

 private:
  const std::size_t capacity_;
  base::Mutex mutex_;
  base::CondVar ready_;
  std::deque<std::string> frames_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace shell
