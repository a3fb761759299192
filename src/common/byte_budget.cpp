/*
 * Counts bytes against a fixed capacity under one mutex. TryTake reserves bytes and returns a
 * Hold, which gives them back when it is released, moved over or destroyed; Grow adds to an
 * existing Hold. BudgetedReader, a streambuf, grows its Hold as it reads so the hold stays at
 * least as large as what was consumed. RecordsInFlight is the single process-wide budget.
 */
#include "common/byte_budget.h"

#include <algorithm>
#include <utility>

#include "common/limits.h"

namespace common {

ByteBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Hold& ByteBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // This hold returns its own bytes before taking over the other's.
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ByteBudget::Hold::~Hold() {
  Release();
}

bool ByteBudget::Hold::Grow(size_t more) {
  if (budget_ == nullptr) return false;
  base::MutexLock lock(budget_->mutex_);
  // Comparing with what is left, rather than adding to held_, cannot overflow for a huge `more`,
  // since held_ never passes capacity_.
  if (more > budget_->capacity_ - budget_->held_) return false;
  budget_->held_ += more;
  bytes_ += more;
  return true;
}

void ByteBudget::Hold::Release() {
  if (budget_ == nullptr) return;
  base::MutexLock lock(budget_->mutex_);
  budget_->held_ -= bytes_;
  budget_ = nullptr;
  bytes_ = 0;
}

std::optional<ByteBudget::Hold> ByteBudget::TryTake(size_t bytes) {
  base::MutexLock lock(mutex_);
  if (bytes > capacity_ - held_) return std::nullopt;
  held_ += bytes;
  return Hold(this, bytes);
}

size_t ByteBudget::held() const {
  base::MutexLock lock(mutex_);
  return held_;
}

}  // namespace common

namespace common {

ByteBudget& RecordsInFlight() {
  // A function-local static, built on the first call.
  static ByteBudget budget(kMaxRecordBytesInFlight);
  return budget;
}

}  // namespace common

namespace common {

int BudgetedReader::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (failed_) return traits_type::eof();
  const std::optional<size_t> got = read_(buffer_.data(), buffer_.size());
  if (!got) {
    failed_ = true;
    return traits_type::eof();
  }
  // End of input is not a failure: failed_ stays false.
  if (*got == 0) return traits_type::eof();
  consumed_ += *got;
  if (consumed_ > hold_.bytes()) {
    // A step at a time keeps the budget's lock out of most reads.
    const size_t shortfall = consumed_ - hold_.bytes();
    if (!hold_.Grow(std::max(shortfall, kGrowStep)) && !hold_.Grow(shortfall)) {
      // Setting failed_ makes every later call return end of input without reading.
      overBudget_ = failed_ = true;
      return traits_type::eof();
    }
  }
  setg(buffer_.data(), buffer_.data(), buffer_.data() + *got);
  return traits_type::to_int_type(*gptr());
}

}  // namespace common
