// Files and folders dropped on the native window are shared where they are: each folder as a
// folder share (its files kept in step with it), the plain files together as shares of their
// paths. The page hears of the outcome through the event "velmo:dropped".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "common/events.h"

namespace shell {

inline constexpr std::string_view kEventDropped = "velmo:dropped";

// Runs one page command, as the bridge does for the page.
using RunCommand = std::function<base::Result<nlohmann::ordered_json>(
    const std::string& name, const nlohmann::ordered_json& args)>;

// Shares `paths` (absolute, local) through the commands "AddShareFolder" (one call per folder)
// and "AddSharePaths" (one call for the files), then emits kEventDropped with
// {"shares": <number of shares the drop added or found>} and, when a command failed, the
// first failure as "error", "kind" and "code" (as a command's error reply has them). Blocks
// while the commands run: call it off the window's thread.
void ShareDroppedPaths(const std::vector<std::string>& paths, const RunCommand& run,
                       common::EventSink& events);

}  // namespace shell
