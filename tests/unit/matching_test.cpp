#include "common/matching.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/case_mapping.h"

namespace {

using common::DecodeUtf8;
using common::FoldCase;
using common::JaroWinkler;
using common::Like;
using common::Share;
using common::ToLowerSimple;
using common::WordSearch;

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

TEST(Matching, LowerCaseOfKeepsLowerHalvesAndValuesPastTheTable) {
  const std::array<std::tuple<char32_t, char32_t>, 10> cases{{
      {U'\u0100', U'\u0101'},  // first of a run of every second code point
      {U'\u0101', U'\u0101'},  // the lower half between them stays
      {U'\u012E', U'\u012F'},  // last of that run
      {U'\u0131', U'\u0131'},  // dotless i has no lower-case form of its own
      {U'\u00D7', U'\u00D7'},  // the multiplication sign inside a run of capitals
      {U'\u00DE', U'\u00FE'},
      {U'\U0001E900', U'\U0001E922'},  // Adlam, the last cased script
      {U'\U0001E922', U'\U0001E922'},
      {0x10FFFF, 0x10FFFF},
      {0x110000, 0x110000},  // no code point
  }};
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(common::LowerCaseOf(input), expected) << std::hex << static_cast<uint32_t>(input);
}

#ifdef __GLIBC__
// The table is generated from glibc's C.UTF-8 locale (scripts/unicode/lower-case-table.sh):
// titles fold on every system as they did through towlower_l here. A difference means the C
// library's Unicode version moved on and the table is due to be generated again.
TEST(Matching, LowerCaseTableEqualsTheCLibrary) {
  const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(unicode, static_cast<locale_t>(nullptr));
  int differences = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto expected = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode));
    if (common::LowerCaseOf(c) != expected && ++differences <= 10)
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c) << " lowers to U+"
                    << static_cast<uint32_t>(common::LowerCaseOf(c)) << ", the C library's to U+"
                    << static_cast<uint32_t>(expected);
  }
  EXPECT_EQ(differences, 0);
  freelocale(unicode);
}
#endif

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
  // takes must not change which titles pass or their scores. A title passes when it scores
  // at least 0.7 or contains the (one-word) search text; those containing it come first.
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
    std::set<int64_t> containing;
    const std::u32string lowered = ToLowerSimple(DecodeUtf8(search));
    for (const auto& share : shares) {
      const std::u32string title = ToLowerSimple(DecodeUtf8(share.Title));
      const float sim = JaroWinkler(title, lowered);
      const bool contains = title.find(lowered) != std::u32string::npos;
      if (contains) containing.insert(share.ShareId);
      if (sim >= 0.7f || contains) expected.emplace_back(share.ShareId, sim);
    }
    std::vector<std::pair<int64_t, float>> actual;
    const auto found = Like(shares, search);
    for (const auto& share : found) actual.emplace_back(share.ShareId, share.Sim);
    // The titles containing the text form the head of the result.
    for (size_t i = 0; i < found.size(); ++i)
      EXPECT_EQ(containing.count(found[i].ShareId) == 1, i < containing.size()) << search;
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected) << search;
    EXPECT_FALSE(expected.empty()) << search;
  }
}

TEST(Matching, WordSearchNeedsEveryWordSomewhereInTheTitle) {
  struct Case {
    std::string_view title;
    std::string_view search;
    bool matches;
  };
  const std::array<Case, 22> cases{{
      {"big-video 大文件.mkv", "video", true},
      {"big-video 大文件.mkv", "mkv", true},
      {"big-video 大文件.mkv", "大文件", true},  // CJK: a plain substring
      {"big-video 大文件.mkv", "文件", true},
      {"big-video 大文件.mkv", "文件大", false},
      {"big-video 大文件.mkv", "VIDEO .MKV", true},                 // any case, words in any order
      {"big-video 大文件.mkv", "  mkv\tbig\xE3\x80\x80大 ", true},  // tab, U+3000 separate too
      {"big-video 大文件.mkv", "video avi", false},                 // every word, not any
      {"big-video 大文件.mkv", "vdeo", false},       // typos are the fuzzy pass's job
      {"big-video 大文件.mkv", "video-big", false},  // a word is not split at punctuation
      {"big-video 大文件.mkv", "", false},
      {"big-video 大文件.mkv", " \t ", false},
      {"Report_2024_FINAL.docx", "final report", true},
      {"Report_2024_FINAL.docx", "2024_final", true},
      {"ÄPFEL.TXT", "äpfel", true},
      {"äpfel.txt", "ÄPF", true},
      {"ОТЧЁТ за 2024.xlsx", "отчёт", true},
      {"ОТЧЁТ за 2024.xlsx", "отчет", false},  // diacritics are not folded away
      {"ΛΟΓΟΣ.pdf", "λογος", true},            // final sigma folds to sigma
      {"λογος.pdf", "ΛΟΓΟΣ", true},
      {"ſtraße", "STRASSE", false},  // only one-to-one folds: ß stays ß
      {"ſtraße", "Straße", true},    // long s folds to s
  }};
  for (const auto& [title, search, matches] : cases) {
    EXPECT_EQ(WordSearch(search).Matches(title), matches) << title << " / " << search;
    // Like agrees: a word match is kept whatever its fuzzy score.
    const auto found = Like(SharesTitled({std::string(title)}), search);
    if (matches) {
      EXPECT_EQ(found.size(), 1u) << title << " / " << search;
    }
  }
  EXPECT_EQ(FoldCase("ΣΑΣ ſ µ"), U"σασ s μ");
}

TEST(Matching, LikeListsWordMatchesBeforeFuzzyMatches) {
  // Preconditions that make the order below meaningful: the word match with the long title
  // scores under the threshold, the typo above it.
  ASSERT_LT(Similarity("big-video 大文件.mkv", "video"), 0.7f);
  ASSERT_GE(Similarity("vidoe.mp4", "video"), 0.7f);

  const auto shares =
      SharesTitled({"vidoe.mp4", "audio.mp3", "big-video 大文件.mkv", "Video.mp4", "VIDEO"});
  const auto found = Like(shares, "video");
  std::vector<std::string> titles;
  for (const auto& share : found) titles.push_back(share.Title);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"big-video 大文件.mkv", "Video.mp4", "VIDEO", "vidoe.mp4"}));
  for (const auto& share : found)
    EXPECT_EQ(share.Sim, JaroWinkler(ToLowerSimple(DecodeUtf8(share.Title)), U"video"))
        << share.Title;
  ASSERT_EQ(found.size(), 4u);
  EXPECT_LT(found[0].Sim, found[1].Sim);  // each group best last
  EXPECT_LT(found[1].Sim, found[2].Sim);
  EXPECT_LT(found[3].Sim, found[2].Sim);  // the fuzzy match follows even the best word match

  // The typo and the prefix of the title still find it, through the fuzzy pass.
  for (std::string_view search : {"vdeo", "big"}) {
    const auto typo = Like(SharesTitled({"big-video 大文件.mkv", "holiday.jpg"}), search);
    ASSERT_EQ(typo.size(), 1u) << search;
    EXPECT_EQ(typo[0].Title, "big-video 大文件.mkv") << search;
  }
}

}  // namespace
