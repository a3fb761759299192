// Names that come from outside: an uploaded file's name, a share title from a peer that
// becomes a download's file name. Every such name is reduced here, by one rule, to a single
// plain element of the folder it goes to before it reaches the disk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Longest name (in bytes) that Linux file systems accept for one path element.
inline constexpr std::size_t kMaxNameBytes = 255;

// The extension of the last element of `path`, dot included: from the last "." after the last
// separator to the end; "" when that element has no dot. Both "/" and "\" end an element,
// whichever system named the file (a title travels to every peer and phone).
std::string ExtensionOf(std::string_view path);

// The first `maxBytes` bytes of UTF-8 `text` or fewer, never ending inside a character.
std::string_view CutAtCharacter(std::string_view text, std::size_t maxBytes);

// `name` as one safe element of a folder, or nullopt when nothing usable remains ("", ".",
// ".."). In order: only the text after the last "/" or "\" is kept; control characters (NUL
// included) are dropped; drive prefixes such as "C:" (which name a file relative to a drive's
// current folder on Windows) are taken off; a device name that Windows reserves (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, with any extension, in any case) gets a leading "_"; a name over
// kMaxNameBytes is cut at a character boundary from the end of its stem, so that an
// extension of up to half the limit survives (a longer one is cut from the end of the name).
// Reducing a result again gives it back unchanged.
std::optional<std::string> SafeFileName(std::string_view name);

}  // namespace common
