// A number of bytes shared by everything that may hold some of them at once, such as the host
// records being received and parsed. Takers never wait: a taker that finds too little left is
// refused and says so to its peer, so a few large senders cannot make memory grow with their
// number.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <streambuf>
#include <utility>

#include "base/mutex.h"

namespace common {

class ByteBudget {
 public:
  explicit ByteBudget(size_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Bytes held by one taker until it is destroyed. The budget must outlive it.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    size_t bytes() const { return bytes_; }
    // Holds `more` bytes besides; false (and nothing changes) when the budget has too few left.
    bool Grow(size_t more);

   private:
    friend class ByteBudget;
    Hold(ByteBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    void Release();

    ByteBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  // `bytes` of the budget, or nullopt when fewer are left. Thread-safe.
  std::optional<Hold> TryTake(size_t bytes);
  // Bytes held by all takers now.
  size_t held() const;
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable base::Mutex mutex_;  // guards held_
  size_t held_ GUARDED_BY(mutex_) = 0;
};

}  // namespace common

namespace common {

// The process's budget of kMaxRecordBytesInFlight (limits.h): host records being received and
// parsed, in either direction.
ByteBudget& RecordsInFlight();

}  // namespace common

namespace common {

// A stream buffer over a source of bytes that keeps `hold` at least as large as what it has
// read, growing it a step at a time: a record whose text would pass what the budget has left
// ends early (as if cut off), and overBudget() says why. `read` gives up to `capacity` bytes,
// 0 at the end, nullopt on failure. `hold` must outlive the reader.
class BudgetedReader : public std::streambuf {
 public:
  using ReadFn = std::function<std::optional<size_t>(char* data, size_t capacity)>;
  static constexpr size_t kGrowStep = size_t{1} << 20;

  BudgetedReader(ReadFn read, ByteBudget::Hold& hold) : read_(std::move(read)), hold_(hold) {}

  bool overBudget() const { return overBudget_; }
  bool failed() const { return failed_; }
  size_t consumed() const { return consumed_; }

 protected:
  int underflow() override;

 private:
  ReadFn read_;
  ByteBudget::Hold& hold_;
  std::array<char, 64 * 1024> buffer_{};
  size_t consumed_ = 0;
  bool failed_ = false;
  bool overBudget_ = false;
};

}  // namespace common
