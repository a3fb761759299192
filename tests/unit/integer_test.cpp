/*
 * Checks common::ParseInteger with table-driven cases, where each row pairs input text with the
 * expected optional result and std::nullopt means the text is rejected. A loop compares every row
 * and prints the quoted text on failure. The signed test covers signs, leading zeros and the
 * int64_t limits; the unsigned test covers uint16_t and uint64_t bounds.
 */
#include "common/integer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

TEST(ParseInteger, SignedTakesOneOptionalSignAndDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> expected;
  };
  // The array size must match the row count, or the leftover default rows get checked too.
  const std::array<Case, 22> cases{{
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"+9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},   // one past the top
      {"-9223372036854775809", std::nullopt},  // one past the bottom
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
  }};
  // Quoting the text makes whitespace cases such as " 5" visible in failure output.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(common::ParseInteger<int64_t>(text), expected) << '"' << text << '"';
}

TEST(ParseInteger, UnsignedTakesDigitsOnlyWithinItsType) {
  struct Case {
    std::string_view text;
    std::optional<uint16_t> expected;
  };
  // Unsigned parsing rejects any sign, including "+1" and "-0", which the signed parse accepts.
  // "80\n" shows that a trailing newline is rejected.
  const std::array<Case, 9> cases{{
      {"0", 0},
      {"35286", 35286},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"80\n", std::nullopt},
  }};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(common::ParseInteger<uint16_t>(text), expected) << '"' << text << '"';
  // The uint64_t limits sit outside the table because its element type is fixed to uint16_t.
  EXPECT_EQ(common::ParseInteger<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(common::ParseInteger<uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
