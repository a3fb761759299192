#include "common/matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <vector>

namespace {

using common::DecodeUtf8;
using common::JaroWinkler;
using common::Like;
using common::Share;
using common::ToLowerSimple;

float Similarity(std::string_view first, std::string_view second) {
  return JaroWinkler(DecodeUtf8(first), DecodeUtf8(second));
}

TEST(Matching, DecodeUtf8ReplacesEachMalformedByte) {
  const std::array<std::tuple<std::string_view, std::u32string_view>, 11> cases{{
      {"", U""},
      {"abc", U"abc"},
      {"报告.pdf", U"报告.pdf"},
      {"\xC3\xA4\xCE\xA3", U"äΣ"},
      {"\xF0\x9F\x98\x80!", U"\U0001F600!"},
      {"a\x80"
       "b",
       U"a\uFFFDb"},                                      // stray continuation byte
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong '/'
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // UTF-16 surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE4\xB8"
       "a",
       U"\uFFFD\uFFFDa"},               // truncated, then ASCII
      {"x\xE4\xB8", U"x\uFFFD\uFFFD"},  // truncated at the end
  }};
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(DecodeUtf8(input), std::u32string(expected)) << input;
  }
}

TEST(Matching, ToLowerSimpleMapsEveryScriptNotOnlyAscii) {
  const std::array<std::tuple<std::u32string_view, std::u32string_view>, 14> cases{{
      {U"REPORT_2024.DOCX", U"report_2024.docx"},
      {U"ÄÖÜ", U"äöü"},
      {U"ΣΟΦΙΑ", U"σοφια"},  // simple mapping: no final-sigma rule
      {U"ЖЁЛТЫЙ", U"жёлтый"},
      {U"ＡＢＣ", U"ａｂｃ"},          // full-width Latin
      {U"\u0130", U"i"},               // capital I with dot above
      {U"\u1E9E", U"\u00DF"},          // capital sharp s
      {U"\u212A", U"k"},               // Kelvin sign
      {U"\U00010400", U"\U00010428"},  // Deseret, outside the BMP
      {U"\u01C5", U"\u01C6"},          // title-case digraph
      {U"中文分享", U"中文分享"},
      {U"already lower 123 _-.", U"already lower 123 _-."},
      {U"\uFFFD", U"\uFFFD"},
      {U"", U""},
  }};
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(ToLowerSimple(input), std::u32string(expected));
  }
}

TEST(Matching, JaroWinklerFigures) {
  struct Case {
    std::string_view first;
    std::string_view second;
    double expected;
  };
  const std::array<Case, 14> cases{{
      // A search text equal to the start of a long name passes, one from its middle does not.
      {"report_2024_final.docx", "report",
       (2.0 + 6.0 / 22.0) / 3.0 + (1 - (2.0 + 6.0 / 22.0) / 3.0) * 0.4},
      {"report_2024_final.docx", "final", 0.0},
      {"office-pc", "pc", (0.5 + 1.0 / 9.0 + 1.0) / 3.0},
      {"martha", "marhta", (2.0 + 5.0 / 6.0) / 3.0 + (1 - (2.0 + 5.0 / 6.0) / 3.0) * 0.3},
      // Three differing pairs count as 1.5 transpositions, not 1.
      {"abcxxx", "bcaxxx", (2.0 + 4.5 / 6.0) / 3.0},
      // The boost applies even far below 0.7.
      {"pc", "pxxxxxxxxx", (0.5 + 0.1 + 1.0) / 3.0 + (1 - (0.5 + 0.1 + 1.0) / 3.0) * 0.1},
      // The common prefix counts at most 4 code points.
      {"abcdefgh", "abcdefgz", (1.75 + 1.0) / 3.0 + (1 - (1.75 + 1.0) / 3.0) * 0.4},
      // Matches only inside the window: max(la, lb) / 2 - 1.
      {"ab", "ba", 0.0},
      {"abcd", "bcda", (0.75 + 0.75 + 1.0) / 3.0},
      {"a", "b", 0.0},
      {"same", "same", 1.0},
      {"", "abc", 0.0},
      {"abc", "", 0.0},
      {"", "", 0.0},
  }};
  for (const auto& [first, second, expected] : cases) {
    EXPECT_NEAR(Similarity(first, second), expected, 1e-6) << first << " / " << second;
  }
  EXPECT_NEAR(Similarity("report_2024_final.docx", "report"), 0.854f, 0.001f);
  EXPECT_NEAR(Similarity("office-pc", "pc"), 0.537f, 0.001f);
}

TEST(Matching, JaroWinklerComparesCodePointsNotBytes) {
  // Byte-wise, both texts would share their first two bytes (E6 8A).
  EXPECT_NEAR(Similarity("报告", "抱告"), (0.5 + 0.5 + 1.0) / 3.0, 1e-6);
  EXPECT_NEAR(Similarity("年度报告.pdf", "年度报告"),
              (0.5 + 1.0 + 1.0) / 3.0 + (1 - 2.5 / 3.0) * 0.4, 1e-6);
}

std::vector<Share> SharesTitled(const std::vector<std::string>& titles) {
  std::vector<Share> shares;
  int64_t id = 100;
  for (const auto& title : titles) {
    Share share;
    share.ShareId = id++;
    share.Title = title;
    share.Ip = "10.0.0.7";
    share.Size = 4096;
    shares.push_back(share);
  }
  return shares;
}

TEST(Matching, LikeKeepsCloseTitlesSortedByAscendingSimilarity) {
  const auto shares = SharesTitled({"report_2024_final.docx", "holiday.jpg", "REPORT",
                                    "Reports.zip", "final.txt", "office-pc", "Report 2023.xlsx"});
  const auto found = Like(shares, "Report");

  std::vector<std::string> titles;
  for (const auto& share : found) titles.push_back(share.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"report_2024_final.docx", "Report 2023.xlsx",
                                              "Reports.zip", "REPORT"}));
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].Sim, JaroWinkler(ToLowerSimple(DecodeUtf8(found[i].Title)), U"report"));
    EXPECT_GE(found[i].Sim, 0.7f);
    if (i > 0) {
      EXPECT_LE(found[i - 1].Sim, found[i].Sim);
    }
    EXPECT_EQ(found[i].Ip, "10.0.0.7");  // a copy of the whole record
    EXPECT_EQ(found[i].Size, 4096);
  }
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back().Sim, 1.0f);  // differs only in letter case
  EXPECT_EQ(found.back().ShareId, 102);
}

TEST(Matching, LikeThresholdIsInclusiveAtSevenTenths) {
  // la = 5, lb = 6, three matches, no transposition, no common prefix: J = 0.7 exactly.
  ASSERT_EQ(Similarity("zabcq", "wabcde"), 0.7f);
  const auto found = Like(SharesTitled({"ZABCQ", "zabcqr", "Zab"}), "wABCde");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Title, "ZABCQ");
  EXPECT_EQ(found[0].Sim, 0.7f);
  EXPECT_LT(Similarity("zabcqr", "wabcde"), 0.7f);  // the dropped neighbour really is below
}

TEST(Matching, LikeUsesTheSearchTextAsGivenAndFoldsOnlyLetterCase) {
  const auto shares = SharesTitled({"report", "ÄPFEL.TXT", "年度报告.pdf", "ΣΥΜΒΑΣΗ"});
  struct Case {
    std::string_view search;
    std::vector<std::string> titles;
    bool exact;  // the best match scores 1
  };
  const std::array<Case, 7> cases{{
      {"report", {"report"}, true},
      {"report ", {"report"}, false},  // not trimmed
      {"äpfel.txt", {"ÄPFEL.TXT"}, true},
      {"年度报告", {"年度报告.pdf"}, false},
      {"συμβαση", {"ΣΥΜΒΑΣΗ"}, true},   // final capital sigma lowers to plain sigma
      {"σύμβαση", {"ΣΥΜΒΑΣΗ"}, false},  // accents are not folded away
      {"", {}, false},
  }};
  for (const auto& [search, expected, exact] : cases) {
    const auto found = Like(shares, search);
    std::vector<std::string> titles;
    for (const auto& share : found) titles.push_back(share.Title);
    EXPECT_EQ(titles, expected) << search;
    if (!found.empty()) {
      EXPECT_EQ(found.back().Sim == 1.0f, exact) << search;
    }
  }
  EXPECT_TRUE(Like({}, "report").empty());
}

TEST(Matching, LikeAgreesWithTheMeasureOnEveryTitle) {
  // Short titles over a tiny alphabet land near the threshold often, so any shortcut Like
  // takes must not change which titles pass or their scores.
  const std::array<std::string_view, 7> alphabet{"a", "b", "c", "d", "Ä", "σ", "中"};
  std::vector<std::string> titles;
  uint32_t state = 12345;
  auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };
  for (int i = 0; i < 3000; ++i) {
    std::string title;
    const int length = 1 + static_cast<int>(next() % 12);
    for (int k = 0; k < length; ++k) title += alphabet[next() % alphabet.size()];
    titles.push_back(title);
  }
  const auto shares = SharesTitled(titles);
  for (std::string_view search : {"abcd", "dacb", "äσ中a", "a", "bbbbbb", "中中", "abcdäσ中abcd"}) {
    std::vector<std::pair<int64_t, float>> expected;
    const std::u32string lowered = ToLowerSimple(DecodeUtf8(search));
    for (const auto& share : shares) {
      const float sim = JaroWinkler(ToLowerSimple(DecodeUtf8(share.Title)), lowered);
      if (sim >= 0.7f) expected.emplace_back(share.ShareId, sim);
    }
    std::vector<std::pair<int64_t, float>> actual;
    for (const auto& share : Like(shares, search)) actual.emplace_back(share.ShareId, share.Sim);
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected) << search;
    EXPECT_FALSE(expected.empty()) << search;
  }
}

}  // namespace
