// The folder listing behind the page's in-page file picker (browser mode).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace shell {

// Lists the folder `path` (absolute; empty means the user's home folder) as
// {"path": <absolute, normalised, no trailing separator>, "parent": <its parent, "" at the
// root>, "entries": [{"name", "dir", "size"}, ...]} with folders first, then by name
// (case-insensitive). Entries that vanish or cannot be examined while listing are shown as
// files of size 0 rather than failing the listing. Errors: a relative path, a path that is
// not a folder, a folder that cannot be read.
base::Result<nlohmann::ordered_json> ListFolder(const std::string& path);

}  // namespace shell
