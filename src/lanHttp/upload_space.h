// Free space for uploads. Uploads never take the last part of the disk: a reserve (the larger
// of kMinReserveBytes and kReservePercent of the volume) stays free for the store, the log and
// everything else on the computer. Uploads still being received have claimed their room, so
// several uploads at once cannot all pass the same free-space reading.
#pragma once

#include <cstdint>
#include <optional>

#include "base/mutex.h"
#include "common/util.h"

namespace lanHttp {

inline constexpr int64_t kMinReserveBytes = int64_t{1} << 30;  // 1 GiB
inline constexpr int64_t kReservePercent = 5;

// The bytes that uploads leave free on a volume of `totalBytes`.
int64_t UploadReserve(int64_t totalBytes);

// The space claims of the uploads in flight. Thread-safe; one per upload route.
class UploadSpace {
 public:
  // Room held for one upload until it is destroyed (after the file is in place or gone).
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    // The most bytes the upload's file may have.
    int64_t bytes() const { return bytes_; }

   private:
    friend class UploadSpace;
    Claim(UploadSpace* space, int64_t bytes) : space_(space), bytes_(bytes) {}
    void Release();

    UploadSpace* space_ = nullptr;
    int64_t bytes_ = 0;
  };

  // Claims room for an upload whose body declares `contentLength` bytes (nullopt: not
  // declared) on a volume with `disk` figures. The room is the free space minus the reserve
  // minus what the uploads in flight hold. A declared body holds its file and some framing
  // (kFramingAllowance), so it is refused when it exceeds the room by more than that and
  // otherwise claims min(length, room); an undeclared one claims the whole room. nullopt: no
  // room, answer "disk full" before reading the body.
  std::optional<Claim> Take(std::optional<uint64_t> contentLength, const common::DiskUsage& disk);

  // Bytes claimed by the uploads in flight.
  int64_t InFlight() const;

 private:
  mutable base::Mutex mutex_;
  int64_t claimed_ GUARDED_BY(mutex_) = 0;
};

}  // namespace lanHttp
