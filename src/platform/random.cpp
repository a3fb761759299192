/*
 * Draws `bytes` bytes from RAND_bytes and writes each as two lower-case hex digits, high nibble
 * first. A failure of the generator becomes an error instead of weak output.
 */
#include "platform/random.h"

#include <vector>

#include <openssl/rand.h>

namespace platform {

base::Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return base::Error("random generator unavailable");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char byte : raw) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

}  // namespace platform
