// Integers read from text: page arguments, header values, store columns, option values.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace common {

// The value of a whole text that is a base-10 integer fitting `Int`, else nullopt. A signed
// type takes an optional '+' or '-' before the digits; an unsigned type takes digits only. No
// spaces, no fraction, nothing after the digits; "" and a lone sign are not numbers.
template <std::integral Int>
std::optional<Int> ParseInteger(std::string_view text) {
  if constexpr (std::is_signed_v<Int>) {
    // from_chars takes a leading '-' but not '+'.
    if (text.starts_with('+')) {
      text.remove_prefix(1);
      if (text.starts_with('-')) return std::nullopt;
    }
  }
  Int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The value of exactly `count` decimal digits (no sign) of `text` at `pos`, for the fixed-width
// fields of date-time texts; nullopt when the text is shorter or a character is not a digit.
// `count` is at most 9, so the value fits.
inline std::optional<int> DigitsAt(std::string_view text, size_t pos, size_t count) {
  if (pos > text.size() || count > text.size() - pos) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace common
