// Fuzzy matching behind every search of the desktop page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"

namespace common {

// Decodes UTF-8 into code points (invalid bytes become U+FFFD).
std::u32string DecodeUtf8(std::string_view text);
// Simple Unicode lower-case mapping of every code point.
std::u32string ToLowerSimple(std::u32string_view text);

// Jaro–Winkler similarity of two code-point sequences, in single precision, first text
// first (the matching window walks the first text).
float JaroWinkler(std::u32string_view first, std::u32string_view second);

// Keeps the shares whose lower-cased title scores >= 0.7 against the lower-cased search
// text (title first), each with Sim set, sorted by Sim ascending (best match last).
std::vector<Share> Like(const std::vector<Share>& shares, std::string_view searchText);

}  // namespace common
