/*
 * Keeps one running total of bytes claimed by the uploads in flight and hands out move-only Claim
 * objects that add to that total under the mutex and subtract from it when released. Take turns a
 * disk reading into usable room (free space minus the reserve) and opens a claim. Cover grows the
 * claim against the usable figure captured at Take time, and Release gives its bytes back. A claim
 * holds a raw pointer to its UploadSpace, so the space must outlive every claim.
 */
#include "lanHttp/upload_space.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "lanHttp/upload_names.h"

namespace lanHttp {

int64_t UploadReserve(int64_t totalBytes) {
  // Dividing before multiplying: a 100 GiB volume reserves 5 GiB, and a 10 GiB volume gives 512
  // MiB, so the 1 GiB minimum applies; a negative total counts as 0.
  return std::max(kMinReserveBytes, std::max<int64_t>(totalBytes, 0) / 100 * kReservePercent);
}

UploadSpace::Claim::Claim(Claim&& other) noexcept
    : space_(std::exchange(other.space_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      usable_(std::exchange(other.usable_, 0)) {}

UploadSpace::Claim& UploadSpace::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // The old claim's bytes are returned first, or they would stay counted in claimed_ forever.
    Release();
    space_ = std::exchange(other.space_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    usable_ = std::exchange(other.usable_, 0);
  }
  return *this;
}

bool UploadSpace::Claim::Cover(int64_t fileBytes) {
  if (fileBytes <= bytes_) return true;
  if (space_ == nullptr) return false;
  base::MutexLock lock(space_->mutex_);
  const int64_t room = usable_ - space_->claimed_;
  const int64_t shortfall = fileBytes - bytes_;
  if (shortfall > room) return false;
  // Examples: room 100 MiB with shortfall 1 MiB grows 8 MiB; shortfall 20 MiB grows 20 MiB; room 3
  // MiB with shortfall 1 MiB grows 3 MiB.
  const int64_t grow = std::max(shortfall, std::min(kClaimStepBytes, room));
  space_->claimed_ += grow;
  bytes_ += grow;
  return true;
}

UploadSpace::Claim::~Claim() {
  Release();
}

void UploadSpace::Claim::Release() {
  if (space_ == nullptr) return;
  base::MutexLock lock(space_->mutex_);
  space_->claimed_ -= bytes_;
  // Clearing space_ makes a second Release, and a moved-from claim, do nothing.
  space_ = nullptr;
}

std::optional<UploadSpace::Claim> UploadSpace::Take(std::optional<uint64_t> contentLength,
                                                    const common::DiskUsage& disk) {
  const int64_t usable = disk.Free - UploadReserve(disk.Total);
  base::MutexLock lock(mutex_);
  const int64_t room = usable - claimed_;
  // Negative when free space is already below the reserve or other claims hold it.
  if (room <= 0) return std::nullopt;
  int64_t bytes = std::min(kClaimStepBytes, room);
  if (contentLength) {
    if (DeclaredBodyCannotFit(contentLength, room)) return std::nullopt;
    // Room 10 MiB with a declared 10 MiB + 10 KiB passes the framing check but claims only 10 MiB.
    bytes = static_cast<int64_t>(std::min<uint64_t>(*contentLength, static_cast<uint64_t>(room)));
  }
  claimed_ += bytes;
  return Claim(this, bytes, usable);
}

int64_t UploadSpace::InFlight() const {
  base::MutexLock lock(mutex_);
  return claimed_;
}

}  // namespace lanHttp
