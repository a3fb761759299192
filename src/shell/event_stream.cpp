#include "shell/event_stream.h"

#include "base/mutex.h"

#include <utility>

namespace shell {

std::string FormatEvent(std::string_view name, const nlohmann::ordered_json& payload) {
  std::string frame = "event: ";
  for (char c : name) {
    if (c != '\r' && c != '\n') frame.push_back(c);
  }
  frame += "\ndata: ";
  // dump() without indentation escapes every control character, so the data is one line.
  frame += payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  frame += "\n\n";
  return frame;
}

EventStreamQueue::PushResult EventStreamQueue::Push(std::string frame) {
  bool overflow = false;
  {
    base::MutexLock lock(mutex_);
    if (closed_) return PushResult::kClosed;
    if (frames_.size() >= capacity_) {
      closed_ = true;
      frames_.clear();
      overflow = true;
    } else {
      frames_.push_back(std::move(frame));
    }
  }
  ready_.NotifyAll();
  return overflow ? PushResult::kOverflow : PushResult::kQueued;
}

std::optional<std::string> EventStreamQueue::Take(std::chrono::milliseconds wait) {
  base::MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!closed_ && frames_.empty() && ready_.WaitUntil(mutex_, deadline)) {
  }
  if (closed_) return std::nullopt;
  std::string joined;
  for (auto& frame : frames_) joined += frame;
  frames_.clear();
  return joined;
}

void EventStreamQueue::Close() {
  {
    base::MutexLock lock(mutex_);
    closed_ = true;
    frames_.clear();
  }
  ready_.NotifyAll();
}

}  // namespace shell
