// What the native window hands over when files or folders are dropped on it: a "text/uri-list"
// (RFC 2483), one URI a line, as the desktop's file manager puts it on the drag. Only local
// files count; anything else on the list (a web link, a file on another host) is left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The local path of one URI: "file:///abs/path" or "file://localhost/abs/path", percent
// escapes decoded. nullopt for another scheme or host, a malformed escape, a path that is not
// absolute, or one holding a NUL byte.
std::optional<std::string> LocalPathOfUri(std::string_view uri);

// The local paths of a uri-list, in order, without repeats: lines are split at CR LF (or LF),
// comment lines ("#...") and empty lines are skipped, and each URI goes through LocalPathOfUri.
std::vector<std::string> LocalPathsOfUriList(std::string_view uriList);

}  // namespace shell
