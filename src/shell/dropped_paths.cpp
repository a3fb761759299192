/*
 * Turns the uri-list text of a drop into local absolute paths. LocalPathsOfUriList splits it into
 * lines and passes each URI to LocalPathOfUri, which checks the scheme and host, cuts off any
 * query or fragment and percent-decodes the rest with PercentDecoded.
 */
#include "shell/dropped_paths.h"

#include <algorithm>
#include <cctype>

namespace shell {
namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kLocalhost = "localhost";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%XY" becomes its byte; nullopt when an escape is cut short or not hexadecimal.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The escape needs two more characters: for "a%4" (size 3) at i = 1, i + 2 = 3 is not below 3,
    // so the text is refused rather than read past its end.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the byte '/', and i then skips both digits.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// `prefix` is lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // Only `text` is folded, so a prefix with an upper-case letter never matches; the size test
  // keeps std::equal inside `text`.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char given) {
           return std::tolower(static_cast<unsigned char>(given)) == lower;
         });
}

}  // namespace

std::optional<std::string> LocalPathOfUri(std::string_view uri) {
  if (!StartsWithNoCase(uri, kFileScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kFileScheme.size());
  // The authority runs to the path's first "/": empty or "localhost" names this computer.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The size check makes this a whole-host match: "LOCALHOST" passes, "localhost2" does not.
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !(host.size() == kLocalhost.size() && StartsWithNoCase(host, kLocalhost)))
    return std::nullopt;
  std::string_view path = rest.substr(slash);
  // A query or fragment is no part of a file's name (a literal "?" or "#" is escaped).
  path = path.substr(0, path.find_first_of("?#"));
  std::optional<std::string> decoded = PercentDecoded(path);
  // Decoding comes after the splits at "/" and "?#", so an escaped "%3F" stays part of the name.
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  // An escaped "%00" would decode to a NUL byte inside the path.
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::vector<std::string> LocalPathsOfUriList(std::string_view uriList) {
  std::vector<std::string> paths;
  while (!uriList.empty()) {
    const std::size_t end = uriList.find('\n');
    std::string_view line = uriList.substr(0, end);
    // A last line without a newline leaves an empty view, so the loop ends after it.
    uriList = end == std::string_view::npos ? std::string_view() : uriList.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::optional<std::string> path = LocalPathOfUri(line);
    if (path && std::find(paths.begin(), paths.end(), *path) == paths.end())
      paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace shell
