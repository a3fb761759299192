#include "http/stream_channel.h"

#include <utility>

namespace http {

StreamChannel::PushResult StreamChannel::Push(std::string piece) {
  base::MutexLock lock(mutex_);
  if (closed_) return PushResult::kClosed;
  PushResult result = PushResult::kQueued;
  if (pieces_.size() >= capacity_) {
    closed_ = true;
    dropped_ = true;
    pieces_.clear();
    result = PushResult::kOverflow;
  } else {
    pieces_.push_back(std::move(piece));
  }
  if (wake_) wake_();
  return result;
}

void StreamChannel::Close() {
  base::MutexLock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  pieces_.clear();
  if (wake_) wake_();
}

std::optional<std::string> StreamChannel::Take() {
  base::MutexLock lock(mutex_);
  if (closed_) return std::nullopt;
  std::string joined;
  for (auto& piece : pieces_) joined += piece;
  pieces_.clear();
  return joined;
}

bool StreamChannel::dropped() const {
  base::MutexLock lock(mutex_);
  return dropped_;
}

void StreamChannel::SetWake(std::function<void()> wake) {
  base::MutexLock lock(mutex_);
  wake_ = std::move(wake);
}

}  // namespace http
