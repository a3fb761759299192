// Memory for request bodies being read, shared by all of one server's connections: whole
// bodies until their handler has run, and the growth of streamed bodies' pieces. One client
// address holds at most a share of it (a quarter by default), so a few senders cannot leave
// the others without room. Takers never wait: a whole body that finds no room is refused
// ("503", try again), a streamed body's piece simply stops growing.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace http {

class BodyBudget {
 public:
  BodyBudget(std::size_t capacity, std::size_t perAddress)
      : capacity_(capacity), perAddress_(perAddress) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Bytes held for one body until it is destroyed. The budget must outlive it.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    std::size_t bytes() const { return bytes_; }
    // Holds `more` bytes besides; false (and nothing changes) when there is no room.
    bool Grow(std::size_t more);

   private:
    friend class BodyBudget;
    Hold(BodyBudget* budget, std::string address, std::size_t bytes)
        : budget_(budget), address_(std::move(address)), bytes_(bytes) {}
    void Release();

    BodyBudget* budget_ = nullptr;
    std::string address_;
    std::size_t bytes_ = 0;
  };

  // `bytes` for a body from `address`, or nullopt when the budget or the address's share has
  // too few left. Thread-safe.
  std::optional<Hold> TryTake(const std::string& address, std::size_t bytes);
  std::size_t held() const;
  std::size_t heldBy(const std::string& address) const;

 private:
  bool Take(const std::string& address, std::size_t bytes);
  void Give(const std::string& address, std::size_t bytes);

  const std::size_t capacity_;
  const std::size_t perAddress_;
  mutable base::Mutex mutex_;  // guards held_ and byAddress_
  std::size_t held_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, std::size_t, std::less<>> byAddress_ GUARDED_BY(mutex_);
};

}  // namespace http
