// Unpredictable values from the operating system's generator (OpenSSL RAND_bytes).
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace platform {

// `bytes` random bytes as lower-case hex (2 × bytes characters). Fails only when the
// generator cannot be seeded, which callers must treat as fatal for anything secret.
base::Result<std::string> RandomHex(std::size_t bytes);

}  // namespace platform
