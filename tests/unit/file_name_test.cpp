// Names that come from outside: extensions, and the one rule that makes an uploaded name or a
// share title a safe element of a folder.
#include "common/file_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::string_literals;

// Share titles (bare names), uploaded names and download targets (full local paths) use the
// same rule.
TEST(ExtensionOf, FromTheLastDotOfTheLastElement) {
  struct Case {
    std::string_view path;
    std::string_view expected;
  };
  const std::array<Case, 13> cases{{
      {"report.txt", ".txt"},
      {"archive.tar.gz", ".gz"},
      {"Photo.JPG", ".JPG"},  // letter case kept
      {"README", ""},
      {".bashrc", ".bashrc"},
      {"name.", "."},
      {"/dl/report.txt", ".txt"},
      {"/dl/a.b.c", ".c"},
      {"/dl/.bashrc", ".bashrc"},
      {"/dl.d/README", ""},  // a dot in a folder name is not the file's
      {"a.b/c", ""},
      {"a.b\\README", ""},  // nor is one before a backslash
      {"C:\\x.y\\z.doc", ".doc"},
  }};
  for (const auto& [path, expected] : cases) EXPECT_EQ(common::ExtensionOf(path), expected) << path;
}

TEST(SafeFileName, NamesFromOutsideBecomeOneElementOfTheFolder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"photo.jpg", "photo.jpg"},
      {"报告 v2.docx", "报告 v2.docx"},
      {"报告 (终).pdf", "报告 (终).pdf"},
      // Path parts, either separator.
      {"/storage/emulated/0/docs/x.pdf", "x.pdf"},
      {"a/b\\c.txt", "c.txt"},
      {"../x", "x"},
      {"..\\x", "x"},
      {"../../../../etc/passwd", "passwd"},
      {"/etc/x", "x"},
      // Drive prefixes, one or several.
      {"C:\\x", "x"},
      {"C:x.txt", "x.txt"},
      {"C:D:x.txt", "x.txt"},
      {"c:..", std::nullopt},
      {"C:", std::nullopt},
      {"1:x.txt", "1:x.txt"},  // not a drive
      // Control characters, NUL included.
      {"a\0b.txt"s, "ab.txt"},
      {"tab\there\r\n.txt", "tabhere.txt"},
      {"line\nbreak\x7f.txt", "linebreak.txt"},
      {"C\x01:x.txt", "x.txt"},  // a drive prefix hidden behind a control character
      {"\x01\x1f\x7f", std::nullopt},
      // Nothing usable left.
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {".\0."s, std::nullopt},
      {"docs/", std::nullopt},
      {"dir/..", std::nullopt},
      {"docs\\..", std::nullopt},
      // Device names Windows reserves, in any case and with any extension.
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"aux .log", "_aux .log"},
      {"COM1", "_COM1"},
      {"lpt9.doc", "_lpt9.doc"},
      {"dir/PRN", "_PRN"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"x.CON", "x.CON"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(name));
    const std::optional<std::string> safe = common::SafeFileName(name);
    EXPECT_EQ(safe, expected);
    if (safe) {
      EXPECT_EQ(common::SafeFileName(*safe), safe) << "not stable";
    }
  }
}

TEST(SafeFileName, LongNamesAreCutToTheFileSystemLimitAtACharacterBoundary) {
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "汉";  // 300 bytes
  // What must survive the cut: an extension at the end, or the start of a name without one.
  const std::array<std::pair<std::string, std::string>, 5> cases{{
      {std::string(300, 'a') + ".txt", ".txt"},
      {chinese + ".txt", ".txt"},
      {"x" + chinese, "x"},                      // no extension: cut from the end
      {"a." + std::string(300, 'e'), "a.eeee"},  // an extension too long to keep whole
      {"con." + std::string(300, 'e'), "_con.eeee"},
  }};
  for (const auto& [name, kept] : cases) {
    const auto safe = common::SafeFileName(name);
    ASSERT_TRUE(safe.has_value());
    EXPECT_LE(safe->size(), common::kMaxNameBytes);
    EXPECT_GE(safe->size(), common::kMaxNameBytes - 3);
    EXPECT_TRUE(velmo_test::WholeUtf8(*safe)) << *safe;
    if (kept.front() == '.')
      EXPECT_TRUE(safe->ends_with(kept)) << *safe;
    else
      EXPECT_TRUE(safe->starts_with(kept)) << *safe;
  }
}

// Names put together from the pieces that make paths dangerous: whatever the mix, the result is
// one element that names a file in the folder, and reducing it again changes nothing.
TEST(SafeFileName, MixedHostilePiecesAlwaysGiveOneSafeElement) {
  const std::string longPiece(120, 'x');
  const std::array<std::string_view, 16> pieces{
      "/",    "\\",   ".",    "..", "C:", "z:",       std::string_view("\0", 1),
      "\x1f", "\x7f", "\r\n", "汉", "a",  "name.txt", longPiece,
      "CON",  "lpt1"};
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    for (int n = length(random); n > 0; --n) name += pieces[pick(random)];
    const auto safe = common::SafeFileName(name);
    if (!safe) continue;
    SCOPED_TRACE(testing::PrintToString(name));
    ASSERT_FALSE(safe->empty());
    ASSERT_NE(*safe, ".");
    ASSERT_NE(*safe, "..");
    ASSERT_LE(safe->size(), common::kMaxNameBytes);
    ASSERT_EQ(safe->find_first_of("/\\"), std::string::npos) << *safe;
    ASSERT_TRUE(std::none_of(safe->begin(), safe->end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    })) << *safe;
    ASSERT_FALSE(safe->size() >= 2 && safe->at(1) == ':' &&
                 std::isalpha(static_cast<unsigned char>(safe->at(0))))
        << *safe;
    const std::string base = safe->substr(0, safe->find('.'));
    ASSERT_NE(base, "CON");
    ASSERT_NE(base, "lpt1");
    ASSERT_TRUE(velmo_test::WholeUtf8(*safe)) << *safe;
    ASSERT_EQ(common::SafeFileName(*safe), safe);
  }
}

}  // namespace
