// Handing a file or address to the desktop's default application.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace platform {

// How long an opener is given to report a failure. xdg-open hands the target over and ends
// within a moment; one still running by then (an application it runs in the foreground) is
// taken as started.
inline constexpr std::chrono::milliseconds kOpenerReportTime{2000};

// Why an opener failed, as the error texts say it (after "无法打开文件 …：").
inline constexpr const char* kNoOpener = "没有可用的打开程序";
inline constexpr const char* kOpenerFailed = "打开程序运行失败";
inline constexpr const char* kOpenerMissingTarget = "打开程序找不到该文件";

// Opens `target` (a path or a URL) with the desktop's default application through xdg-open,
// started directly (no shell, so nothing in `target` is interpreted). Waits at most
// kOpenerReportTime for xdg-open's outcome. The error says why it could not be opened, by kind:
// kUnavailable when there is no opener (no xdg-open, or it found no program for the type),
// kNotFound when the opener could not find the target, kOther when the opener failed.
base::Error OpenWithDefaultApp(const std::string& target);

// Shows the file at `path` (absolute) selected in the desktop's file manager, through the
// freedesktop file-manager D-Bus interface (org.freedesktop.FileManager1.ShowItems, called by
// gdbus with an argument vector, no shell). When that call cannot be made or fails, the folder
// of the file is opened with the default application instead, and its error returned.
base::Error ShowInFolder(const std::string& path);

// "file://" followed by `path` with every byte except unreserved characters and "/"
// percent-encoded, so the URI holds no quote, space or backslash.
std::string FileUri(const std::string& path);

}  // namespace platform
