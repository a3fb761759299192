// Handing a file or address to the desktop's default application.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// Opens `target` (a path or a URL) with the desktop's default application through xdg-open,
// started directly (no shell, so nothing in `target` is interpreted) and not waited for.
base::Error OpenWithDefaultApp(const std::string& target);

// Shows the file at `path` (absolute) selected in the desktop's file manager, through the
// freedesktop file-manager D-Bus interface (org.freedesktop.FileManager1.ShowItems, called by
// gdbus with an argument vector, no shell). When that call cannot be made or fails, the folder
// of the file is opened with the default application instead. Returns once the helper has
// been started, with the error of starting it.
base::Error ShowInFolder(const std::string& path);

// "file://" followed by `path` with every byte except unreserved characters and "/"
// percent-encoded, so the URI holds no quote, space or backslash.
std::string FileUri(const std::string& path);

}  // namespace platform
