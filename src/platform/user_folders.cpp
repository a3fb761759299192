/*
 * Finds the user's downloads folder as the desktop names it. DownloadsFolder reads user-dirs.dirs
 * under the config folder, XdgUserDir takes the last usable XDG_<NAME>_DIR line from that text,
 * and Unquote strips the shell quoting of each value. A missing or unreadable file reads as empty
 * text, so no line matches and the search falls back to ~/Downloads, then to the home folder.
 */
#include "platform/user_folders.h"

#include "platform/fs.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

// One value as the shell reads it: inside double quotes a backslash keeps the next character;
// unquoted, the value ends at the first blank.
std::string Unquote(std::string_view value) {
  std::string text;
  // Unquoted values with no blank are kept whole: find_first_of gives npos and substr takes
  // everything.
  if (value.empty() || value.front() != '"') {
    const size_t end = value.find_first_of(" \t");
    return std::string(value.substr(0, end));
  }
  for (size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    // The closing quote ends the value; anything after it is dropped, and an unclosed quote keeps
    // the text to its end.
    if (c == '"') break;
    // A trailing backslash has nothing to escape, so it is kept as an ordinary character.
    if (c == '\\' && i + 1 < value.size()) {
      text.push_back(value[++i]);
      continue;
    }
    text.push_back(c);
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Empty text on failure is the same as a file with no matching line.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> XdgUserDir(std::string_view userDirsText, std::string_view name,
                                      const std::string& home) {
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  std::optional<std::string> found;
  size_t start = 0;
  // Using "<=" reads a last line that has no newline; after the final line start passes the size
  // and the loop ends.
  while (start <= userDirsText.size()) {
    size_t end = userDirsText.find('\n', start);
    if (end == std::string_view::npos) end = userDirsText.size();
    std::string_view line = userDirsText.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (line.substr(0, key.size()) != key) continue;  // comments and other folders too
    std::string value = Unquote(line.substr(key.size()));
    constexpr std::string_view kHome = "$HOME";
    // Only "$HOME" whole or followed by "/" is expanded, so "$HOMEX/a" stays as is and is then
    // skipped as relative.
    if (value.compare(0, kHome.size(), kHome) == 0 &&
        (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      // Without a home the value cannot be made absolute; the line is skipped and an earlier
      // match, if any, stands.
      if (home.empty()) continue;
      value = home + value.substr(kHome.size());
    }
    if (value.empty() || value.front() != '/') continue;
    // E.g. "$HOME//Dl/" with home "/h" becomes "/h//Dl/", normalises to "/h/Dl/" and is trimmed to
    // "/h/Dl"; "/" alone keeps its slash.
    std::string normal = fs::path(value).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    found = std::move(normal);
  }
  return found;
}

std::string DownloadsFolder(const UserFolderInputs& inputs) {
  const std::string& home = inputs.home;
  const bool absoluteConfig = !inputs.configHome.empty() && inputs.configHome.front() == '/';
  const std::string config = absoluteConfig ? inputs.configHome : home + "/.config";
  // With no home and no absolute configHome, config would be "/.config", so that file is not read.
  if (!home.empty() || absoluteConfig) {
    if (auto named = XdgUserDir(ReadFile(config + "/user-dirs.dirs"), "DOWNLOAD", home);
        named && IsFolder(*named))
      return *named;
  }
  // An empty or relative home cannot root ~/Downloads, so the root folder is the answer.
  if (home.empty() || home.front() != '/') return "/";
  if (IsFolder(home + "/Downloads")) return home + "/Downloads";
  return home;
}

}  // namespace platform
