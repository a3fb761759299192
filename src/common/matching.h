// Matching behind every search: word search (every word of the search text occurs in the
// title) and the fuzzy Jaro–Winkler measure for typos and prefixes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"

namespace common {

// Decodes UTF-8 into code points (invalid bytes become U+FFFD).
std::u32string DecodeUtf8(std::string_view text);
// Simple Unicode lower-case mapping of every code point.
std::u32string ToLowerSimple(std::u32string_view text);

// Unicode White_Space: what separates the words of a search text.
bool IsWhiteSpace(char32_t c);

// Decodes and case-folds UTF-8 text for substring search: the simple lower-case mapping, plus
// the letters whose folded form differs from their lower-case one (final sigma, long s, the
// Greek symbol variants, micro sign). Texts without case (CJK) pass unchanged.
std::u32string FoldCase(std::string_view text);

// The words of a search text, split on white space and case-folded. A text matches when
// every word occurs somewhere in it; a search text without words matches nothing.
class WordSearch {
 public:
  explicit WordSearch(std::string_view searchText);

  bool empty() const { return words_.empty(); }
  // `folded` comes from FoldCase.
  bool MatchesAll(std::u32string_view folded) const;
  // True when each word occurs in at least one of the folded texts (a host's name or its
  // address, say).
  bool EachWordInOneOf(std::u32string_view first, std::u32string_view second) const;
  // Folds `text` and tests it.
  bool Matches(std::string_view text) const { return MatchesAll(FoldCase(text)); }

 private:
  std::vector<std::u32string> words_;  // folded, none empty
};

// Jaro–Winkler similarity of two code-point sequences, in single precision, first text
// first (the matching window walks the first text).
float JaroWinkler(std::u32string_view first, std::u32string_view second);

// One share a search text found: its index in the searched list and its similarity.
struct LikeMatch {
  size_t index;
  float sim;
};

// What a search text finds among `shares`, in the order Like lists it (see there), without
// copying a share.
std::vector<LikeMatch> LikeOrder(const std::vector<Share>& shares, std::string_view searchText);

// The shares found by a search text, each with Sim set to the similarity of its lower-cased
// title to the lower-cased search text (title first). First come the word matches (every word
// of the search text occurs in the title, see WordSearch), then the shares that are not word
// matches but score >= 0.7; each group is sorted by Sim ascending (best match last).
std::vector<Share> Like(const std::vector<Share>& shares, std::string_view searchText);
// The same, moving the found shares out of `shares` instead of copying them.
std::vector<Share> Like(std::vector<Share>&& shares, std::string_view searchText);

}  // namespace common
