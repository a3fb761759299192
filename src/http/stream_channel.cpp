/*
 * Holds text pieces between producer threads, which Push or Close, and the server's I/O thread,
 * which Takes them joined, all under one lock. Every push, overflow or close runs the SetWake
 * callback. Channels made by FromSource queue nothing and pull their pieces from a callback
 * instead.
 */
#include "http/stream_channel.h"

#include <utility>

namespace http {

StreamChannel::PushResult StreamChannel::Push(std::string piece) {
  base::MutexLock lock(mutex_);
  if (closed_) return PushResult::kClosed;
  PushResult result = PushResult::kQueued;
  // With capacity 3 and three pieces waiting, a fourth push drops the reader: the queue is
  // emptied, the channel closes and kOverflow is returned.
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

std::shared_ptr<StreamChannel> StreamChannel::FromSource(Source next) {
  auto channel = std::make_shared<StreamChannel>(0);
  channel->source_ = std::move(next);
  return channel;
}

std::optional<std::string> StreamChannel::Take() {
  if (source_) {
    {
      base::MutexLock lock(mutex_);
      if (closed_) return std::nullopt;
    }
    std::optional<std::string> piece = source_();
    while (piece && piece->empty()) piece = source_();
    // When the source returns nullopt the reply ends, and closing makes later takes return nullopt
    // without calling the source again.
    if (!piece) Close();
    return piece;
  }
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
