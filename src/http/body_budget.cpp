/*
 * Counts the bytes held against a total capacity and against a per-address cap. Each Hold gives
 * its bytes back when it is destroyed or moved over. Its bytes_ always equals what it added to
 * held_ and to its address's count.
 */
#include "http/body_budget.h"

#include <utility>

namespace http {

BodyBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      address_(std::move(other.address_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  // Without this check, a self-move would give the bytes back and leave the hold empty.
  if (this != &other) {
    // The bytes this hold had go back before it takes over the other's.
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    address_ = std::move(other.address_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyBudget::Hold::~Hold() {
  Release();
}

bool BodyBudget::Hold::Grow(std::size_t more) {
  // A default-built or moved-from hold has no budget, so it cannot grow.
  if (budget_ == nullptr || !budget_->Take(address_, more)) return false;
  bytes_ += more;
  return true;
}

void BodyBudget::Hold::Release() {
  if (budget_ == nullptr) return;
  budget_->Give(address_, bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

std::optional<BodyBudget::Hold> BodyBudget::TryTake(const std::string& address, std::size_t bytes) {
  if (!Take(address, bytes)) return std::nullopt;
  return Hold(this, address, bytes);
}

std::size_t BodyBudget::held() const {
  base::MutexLock lock(mutex_);
  return held_;
}

std::size_t BodyBudget::heldBy(const std::string& address) const {
  base::MutexLock lock(mutex_);
  const auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second;
}

bool BodyBudget::Take(const std::string& address, std::size_t bytes) {
  base::MutexLock lock(mutex_);
  const auto it = byAddress_.find(address);
  const std::size_t ofAddress = it == byAddress_.end() ? 0 : it->second;
  // The checks subtract from the limits, so a huge `bytes` cannot overflow them. For example, with
  // capacity 100, held 90, per-address 25 and 20 held here, 6 fails and 5 succeeds.
  if (bytes > capacity_ - held_ || bytes > perAddress_ - ofAddress) return false;
  held_ += bytes;
  if (it == byAddress_.end()) {
    byAddress_.emplace(address, bytes);
  } else {
    it->second += bytes;
  }
  return true;
}

void BodyBudget::Give(const std::string& address, std::size_t bytes) {
  base::MutexLock lock(mutex_);
  held_ -= bytes;
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  it->second -= bytes;
  // Erasing at zero keeps the map to addresses still holding bytes, and heldBy then reports 0.
  if (it->second == 0) byAddress_.erase(it);
}

}  // namespace http
