/*
 * Joins integers as decimal text, turns 64-bit integers into eight little-endian bytes and back,
 * hashes text to hex MD5, and reports a volume's space. Each function stands alone, with no shared
 * state.
 */
#include "common/util.h"

#include <openssl/evp.h>

#include "platform/disk.h"
#include "platform/log.h"

namespace common {

std::string IntArrToString(std::span<const int64_t> values) {
  std::string text;
  // An int64 takes at most 20 characters in decimal, e.g. "-9223372036854775808", so most lists
  // fit without regrowing. Only the commas can push past this.
  text.reserve(values.size() * 20);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text.push_back(',');
    text += std::to_string(values[i]);
  }
  return text;
}

std::array<uint8_t, 8> Int64ToBytes(int64_t value) {
  // Shifting the unsigned bits keeps negative values well defined. For example, -1 gives eight
  // 0xFF bytes.
  const auto bits = static_cast<uint64_t>(value);
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  return bytes;
}

int64_t BytesToInt64(std::span<const uint8_t, 8> bytes) {
  uint64_t bits = 0;
  // Byte i goes back to bits 8i to 8i+7, so BytesToInt64(Int64ToBytes(v)) == v for every v.
  for (size_t i = 0; i < bytes.size(); ++i) bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return static_cast<int64_t>(bits);
}

std::string GetMD5Encode(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    // Only possible when the crypto library refuses MD5 (a FIPS-only configuration).
    platform::LogError("MD5摘要失败");
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first. For example, the byte 0xA7 gives "a7".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

base::Result<DiskUsage> GetDiskInfo(const std::string& path) {
  auto space = platform::QueryVolumeSpace(path);
  // A failed query passes its error on, with no partial usage.
  if (!space.ok()) return space.error();
  DiskUsage usage;
  usage.Total = space.value().total;
  usage.Free = space.value().available;
  usage.Used = space.value().used;
  return usage;
}

}  // namespace common
