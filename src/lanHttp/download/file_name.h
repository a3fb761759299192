// Local file names for downloads. Titles and extensions come from the serving peer, so every
// name made from them is reduced to one plain path element before it reaches the disk.
#pragma once

#include <string>
#include <string_view>

namespace lanHttp::download {

// One path element made from `name`: only the part after the last "/" or "\" is kept, control
// characters are dropped, and the result is cut to 255 bytes (at a character boundary). "",
// "." and ".." become "download". So the result never names a parent folder or a sub-folder.
std::string SafeFileName(std::string_view name);

// The folder part of `path` (everything before the last "/"); "" when there is none.
std::string DirectoryOf(std::string_view path);

// `directory` + "/" + `name`.
std::string JoinPath(std::string_view directory, std::string_view name);

// The i-th alternative name for a title: "report.txt" with extension ".txt" and i 2 gives
// "report(2).txt". The extension is cut off the title only when the title ends with it. The
// result is a safe element (SafeFileName).
std::string NumberedName(std::string_view title, std::string_view ext, int i);

}  // namespace lanHttp::download
