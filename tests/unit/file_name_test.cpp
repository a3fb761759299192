#include "common/file_name.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace {

// Share titles (bare names) and download targets (full local paths) use the same rule.
TEST(ExtensionOf, FromTheLastDotOfTheLastElement) {
  struct Case {
    std::string_view path;
    std::string_view expected;
  };
  const std::array<Case, 10> cases{{
      {"report.txt", ".txt"},
      {"archive.tar.gz", ".gz"},
      {"Photo.JPG", ".JPG"},  // letter case kept
      {"README", ""},
      {".bashrc", ".bashrc"},
      {"name.", "."},
      {"/dl/report.txt", ".txt"},
      {"/dl.d/README", ""},  // a dot in a folder name is not the file's
      {"a.b\\README", ""},   // nor is one before a backslash
      {"C:\\x.y\\z.doc", ".doc"},
  }};
  for (const auto& [path, expected] : cases) EXPECT_EQ(common::ExtensionOf(path), expected) << path;
}

}  // namespace
