// The modification-time text that a serving peer sends in "Last-Modified" and that a local copy
// is compared with: "2025-03-28 17:28:37.1234567 +0800 CST" — local wall-clock time, a fraction
// of up to nine digits with trailing zeros dropped (absent with its point when zero), the zone
// offset as sign and four digits, and the zone abbreviation. Not the HTTP date format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct ModTime {
  int64_t seconds = 0;  // Unix seconds
  int32_t nanos = 0;    // 0..999999999
};

// The text of an instant in the given zone (offset east of UTC in seconds).
std::string FormatModTime(ModTime time, int32_t offsetSeconds, std::string_view abbreviation);
// The same in this computer's local zone at that instant.
std::string FormatLocalModTime(ModTime time);

// The instant a text names, or nullopt when the text is not of the form above.
std::optional<ModTime> ParseModTime(std::string_view text);

}  // namespace common
