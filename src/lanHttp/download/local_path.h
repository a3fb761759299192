// Where a download goes on this disk. Titles and extensions come from the serving peer, so
// every name made from them is a safe element (common::SafeFileName) before it reaches the disk.
#pragma once

#include <string>
#include <string_view>

namespace lanHttp::download {

// The file name of a download whose title leaves no usable name ("", "." or "..").
inline constexpr std::string_view kUnnamedDownload = "download";

// The file name for a share title: common::SafeFileName, or kUnnamedDownload.
std::string DownloadName(std::string_view title);

// The folder part of `path` (everything before the last "/"); "" when there is none.
std::string DirectoryOf(std::string_view path);

// `directory` + "/" + `name`.
std::string JoinPath(std::string_view directory, std::string_view name);

// The i-th alternative name for a title: "report.txt" with extension ".txt" and i 2 gives
// "report(2).txt". The extension is cut off the title only when the title ends with it; a
// title too long for the number loses the end of its stem instead. The result is a safe
// element (DownloadName).
std::string NumberedName(std::string_view title, std::string_view ext, int i);

}  // namespace lanHttp::download
