#include "lanHttp/download/transfer_rate.h"

#include <algorithm>

namespace lanHttp::download {

// Keeps a window of time-stamped byte counts, from which the rate and time left are derived.
void TransferRate::Add(Clock::time_point at, int64_t bytes) {
  // After each append, readings older than kWindow before this one are dropped; the newest always
  // stays.
  readings_.push_back({at, bytes});
  while (at - readings_.front().at > kWindow) readings_.pop_front();
}

int64_t TransferRate::BytesPerSecond() const {
  if (readings_.size() < 2) return 0;
  const Reading& first = readings_.front();
  const Reading& last = readings_.back();
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(last.at - first.at);
  if (span.count() <= 0) return 0;
  const int64_t bytes = std::max<int64_t>(0, last.bytes - first.bytes);
  // For example, 1,000,000 bytes over 2,000 ms gives 500,000 bytes per second.
  return bytes * 1000 / span.count();
}

int64_t TransferRate::SecondsFor(int64_t remaining) const {
  const int64_t rate = BytesPerSecond();
  if (rate <= 0) return -1;
  if (remaining <= 0) return 0;
  // Rounds up, so 1,000,001 bytes at 500,000 per second gives 3.
  return (remaining + rate - 1) / rate;
}

}  // namespace lanHttp::download
