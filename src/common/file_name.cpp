/*
 * Turns a name from elsewhere into a single file name that can be created in a directory.
 * SafeFileName strips directory parts, control bytes and drive prefixes, and prefixes Windows
 * device names with "_". It then cuts long names to kMaxNameBytes at a character boundary, keeping
 * the extension when that is short. ExtensionOf and CutAtCharacter serve on their own as well.
 */
#include "common/file_name.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace common {
namespace {

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folding goes through the C library's tolower, byte by byte, which is enough for the
           // ASCII device names.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Windows opens a device rather than a file for these, whatever follows the first dot and
// with trailing spaces before it ignored.
bool IsReservedDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  constexpr std::array<std::string_view, 4> kDevices{"CON", "PRN", "AUX", "NUL"};
  if (std::any_of(kDevices.begin(), kDevices.end(),
                  [&](std::string_view device) { return SameLetters(base, device); }))
    return true;
  // COM1..COM9 and LPT1..LPT9; a trailing 0 is not reserved here.
  return base.size() == 4 &&
         (SameLetters(base.substr(0, 3), "COM") || SameLetters(base.substr(0, 3), "LPT")) &&
         base[3] >= '1' && base[3] <= '9';
}

}  // namespace

std::string ExtensionOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  const size_t separator = path.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "a.b/c" has no extension. ".bashrc" is
  // all extension.
  if (separator != std::string_view::npos && separator > dot) return "";
  return std::string(path.substr(dot));
}

std::string_view CutAtCharacter(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t n = maxBytes;
  while (n > 0 && IsContinuationByte(text[n])) --n;
  return text.substr(0, n);
}

std::optional<std::string> SafeFileName(std::string_view name) {
  const std::size_t separator = name.find_last_of("/\\");
  // Only what follows the last slash or backslash is kept: "../x/y.txt" becomes "y.txt".
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);

  std::string safe;
  safe.reserve(name.size() + 1);
  std::copy_if(name.begin(), name.end(), std::back_inserter(safe),
               [](char c) { return !IsControl(c); });
  while (safe.size() >= 2 && IsAsciiLetter(safe[0]) && safe[1] == ':') safe.erase(0, 2);
  // The device check comes after prefix removal, so "C:CON" becomes "_CON".
  if (IsReservedDeviceName(safe)) safe = "_" + safe;

  if (safe.size() > kMaxNameBytes) {
    const std::string ext = ExtensionOf(safe);
    // The extension is kept only when it takes at most half the limit; otherwise the whole name is
    // cut.
    if (ext.size() <= kMaxNameBytes / 2) {
      const std::string_view stem = std::string_view(safe).substr(0, safe.size() - ext.size());
      safe = std::string(CutAtCharacter(stem, kMaxNameBytes - ext.size())) + ext;
    } else {
      safe = std::string(CutAtCharacter(safe, kMaxNameBytes));
    }
  }
  // A name that ends in a separator, or that holds nothing usable, gives nullopt.
  if (safe.empty() || safe == "." || safe == "..") return std::nullopt;
  return safe;
}

}  // namespace common
