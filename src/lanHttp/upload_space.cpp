#include "lanHttp/upload_space.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "lanHttp/upload_names.h"

namespace lanHttp {

int64_t UploadReserve(int64_t totalBytes) {
  return std::max(kMinReserveBytes, std::max<int64_t>(totalBytes, 0) / 100 * kReservePercent);
}

UploadSpace::Claim::Claim(Claim&& other) noexcept
    : space_(std::exchange(other.space_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

UploadSpace::Claim& UploadSpace::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    Release();
    space_ = std::exchange(other.space_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

UploadSpace::Claim::~Claim() {
  Release();
}

void UploadSpace::Claim::Release() {
  if (space_ == nullptr) return;
  base::MutexLock lock(space_->mutex_);
  space_->claimed_ -= bytes_;
  space_ = nullptr;
}

std::optional<UploadSpace::Claim> UploadSpace::Take(std::optional<uint64_t> contentLength,
                                                    const common::DiskUsage& disk) {
  base::MutexLock lock(mutex_);
  const int64_t room = disk.Free - UploadReserve(disk.Total) - claimed_;
  if (room <= 0) return std::nullopt;
  int64_t bytes = room;
  if (contentLength) {
    if (DeclaredBodyCannotFit(contentLength, room)) return std::nullopt;
    bytes = static_cast<int64_t>(std::min<uint64_t>(*contentLength, static_cast<uint64_t>(room)));
  }
  claimed_ += bytes;
  return Claim(this, bytes);
}

int64_t UploadSpace::InFlight() const {
  base::MutexLock lock(mutex_);
  return claimed_;
}

}  // namespace lanHttp
