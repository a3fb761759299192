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
// An upload that does not declare its length claims room in steps of this many bytes as it
// arrives, never the whole free space at once: other uploads meanwhile still find room.
inline constexpr int64_t kClaimStepBytes = int64_t{8} << 20;  // 8 MiB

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

    // The most bytes the upload's file may have so far.
    int64_t bytes() const { return bytes_; }
    // Makes the claim hold a file of `fileBytes`, growing it when needed by the larger of
    // the shortfall and kClaimStepBytes (less when the room is smaller), out of the room
    // left by the reserve and the other claims on the volume as read when the claim was
    // taken. false when the room cannot hold the file; the claim then stays as it was.
    bool Cover(int64_t fileBytes);

   private:
    friend class UploadSpace;
    Claim(UploadSpace* space, int64_t bytes, int64_t usable)
        : space_(space), bytes_(bytes), usable_(usable) {}
    void Release();

    UploadSpace* space_ = nullptr;
    int64_t bytes_ = 0;
    int64_t usable_ = 0;  // free space minus the reserve, at the reading the claim began with
  };

  // Claims room for an upload whose body declares `contentLength` bytes (nullopt: not
  // declared) on a volume with `disk` figures. The room is the free space minus the reserve
  // minus what the uploads in flight hold. A declared body holds its file and some framing
  // (kFramingAllowance), so it is refused when it exceeds the room by more than that and
  // otherwise claims min(length, room); an undeclared one claims min(kClaimStepBytes, room)
  // and grows as its file does (Claim::Cover). nullopt: no room, answer "disk full" before
  // reading the body.
  std::optional<Claim> Take(std::optional<uint64_t> contentLength, const common::DiskUsage& disk);

  // Bytes claimed by the uploads in flight.
  int64_t InFlight() const;

 private:
  mutable base::Mutex mutex_;  // guards claimed_
  int64_t claimed_ GUARDED_BY(mutex_) = 0;
};

}  // namespace lanHttp
