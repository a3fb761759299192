// Small encodings and probes shared by the store, the packet format, request signing and
// upload reception.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace common {

// The numbers in decimal joined by "," without spaces ("3,-1,20"); "" for none. The store
// writes such lists into statement text, which is safe because only digits, '-' and ','
// can come out of here.
std::string IntArrToString(std::span<const int64_t> values);

// Two's complement, least significant byte first (the wire form of packet integers).
std::array<uint8_t, 8> Int64ToBytes(int64_t value);
int64_t BytesToInt64(std::span<const uint8_t, 8> bytes);

// MD5 of the text's bytes as 32 lower-case hex digits; "" (logged) if the crypto library
// refuses MD5, so a caller comparing with outside input must treat "" as a mismatch.
std::string GetMD5Encode(std::string_view text);

// Space of the file system (volume) that holds a path, in bytes.
struct DiskUsage {
  int64_t Total = 0;
  int64_t Free = 0;  // what this process's user may still write
  int64_t Used = 0;
};

// Fails when the path does not exist or the system cannot tell.
base::Result<DiskUsage> GetDiskInfo(const std::string& path);

}  // namespace common
