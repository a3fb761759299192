/*
 * Tests the common helpers: joining integers with commas, converting int64 to and from 8 bytes,
 * lower-case hex MD5 of UTF-8 text, and disk usage compared with std::filesystem::space.
 */
#include "common/util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::array<uint8_t, 8>;

TEST(Util, IntArrToStringJoinsWithCommas) {
  struct Case {
    std::vector<int64_t> values;
    std::string_view expected;
  };
  const std::array<Case, 5> cases{{
      {{3, -1, 20}, "3,-1,20"},
      {{}, ""},
      {{0}, "0"},
      {{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
       "-9223372036854775808,9223372036854775807"},
      {{7, 7}, "7,7"},
  }};
  // The cases show an empty vector yields an empty string, there is no trailing comma, and both
  // int64 extremes print in full.
  for (const auto& [values, expected] : cases) EXPECT_EQ(common::IntArrToString(values), expected);
}

TEST(Util, Int64BytesAreLittleEndianTwosComplement) {
  const std::array<std::tuple<int64_t, Bytes>, 6> cases{{
      {1, {0x01, 0, 0, 0, 0, 0, 0, 0}},
      {-2, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {std::numeric_limits<int64_t>::min(), {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {std::numeric_limits<int64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  }};
  // Both directions are checked per case, so the two conversions must be inverses;
  // 0x0102030405060708 is stored lowest byte first, 0x08 through 0x01.
  for (const auto& [value, bytes] : cases) {
    EXPECT_EQ(common::Int64ToBytes(value), bytes) << value;
    EXPECT_EQ(common::BytesToInt64(bytes), value) << value;
  }
}

TEST(Util, Md5IsLowerCaseHexOfTheUtf8Bytes) {
  const std::array<std::tuple<std::string_view, std::string_view>, 4> cases{{
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"中文分享", "8c8a26bfd8c2bef9f526475ebeb82ceb"},
  }};
  for (const auto& [text, digest] : cases) EXPECT_EQ(common::GetMD5Encode(text), digest) << text;
}

TEST(Util, DiskInfoOfAnExistingFolder) {
  const std::filesystem::path folder = ::testing::TempDir();
  auto usage = common::GetDiskInfo(folder.string());
  ASSERT_TRUE(usage.ok()) << usage.error().text();
  const auto& [total, free, used] = usage.value();
  const auto expected = std::filesystem::space(folder);
  // Capacity does not change while other processes write, so total must match it exactly, unlike
  // free and used below.
  EXPECT_EQ(total, static_cast<int64_t>(expected.capacity));
  EXPECT_GT(total, 0);
  EXPECT_GE(free, 0);
  EXPECT_LE(free, total);
  EXPECT_LE(used + free, total);  // blocks reserved for the superuser are neither
  // Other processes write to the same disk meanwhile; the figures agree to within 256 MiB.
  EXPECT_NEAR(static_cast<double>(free), static_cast<double>(expected.available),
              256.0 * (1 << 20));
  EXPECT_NEAR(static_cast<double>(used), static_cast<double>(expected.capacity - expected.free),
              256.0 * (1 << 20));
}

// The path lies under a folder that does not exist either, so no parent can answer for it.
TEST(Util, DiskInfoOfAMissingPathFails) {
  const std::filesystem::path missing =
      std::filesystem::path(::testing::TempDir()) / "velmo-no-such-folder" / "deeper";
  auto usage = common::GetDiskInfo(missing.string());
  ASSERT_FALSE(usage.ok());
  // The error text must name the path that failed.
  EXPECT_NE(usage.error().text().find(missing.string()), std::string::npos);
  // The value is still readable after a failure and reports a total of zero.
  EXPECT_EQ(usage.value().Total, 0);
}

}  // namespace
