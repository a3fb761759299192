// Handing a file or address to the desktop's default application.
#pragma once

#include <string>

#include "common/result.h"

namespace platform {

// Opens `target` (a path or a URL) with the desktop's default application through xdg-open,
// started directly (no shell, so nothing in `target` is interpreted) and not waited for.
common::Error OpenWithDefaultApp(const std::string& target);

}  // namespace platform
