#include "common/matching.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "common/case_mapping.h"

namespace common {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr float kLikeThreshold = 0.7f;

// The simple case folding of the code points whose folded form is not their lower-case form;
// every other code point folds to its lower-case form.
inline char32_t FoldLowered(char32_t c) {
  switch (c) {
    case 0x00B5:  // micro sign
      return 0x03BC;
    case 0x017F:  // long s
      return U's';
    case 0x0345:  // combining ypogegrammeni
    case 0x1FBE:  // prosgegrammeni
      return 0x03B9;
    case 0x03C2:  // final sigma
      return 0x03C3;
    case 0x03D0:
      return 0x03B2;
    case 0x03D1:
      return 0x03B8;
    case 0x03D5:
      return 0x03C6;
    case 0x03D6:
      return 0x03C0;
    case 0x03F0:
      return 0x03BA;
    case 0x03F1:
      return 0x03C1;
    case 0x03F5:
      return 0x03B5;
    case 0x1E9B:
      return 0x1E61;
    default:
      return c;
  }
}

inline bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the code point that starts at text[pos] and moves pos past it. A byte that does
// not begin a well-formed sequence (stray continuation, overlong form, surrogate, value
// above U+10FFFF, truncated sequence) yields U+FFFD and consumes that one byte only.
inline char32_t DecodeOne(std::string_view text, size_t& pos) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  const unsigned char lead = bytes[pos];
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + length > size || bytes[pos + 1] < low || bytes[pos + 1] > high) {
    ++pos;
    return kReplacement;
  }
  for (size_t k = 1; k < length; ++k) {
    const unsigned char byte = bytes[pos + k];
    if (!IsContinuation(byte)) {
      ++pos;
      return kReplacement;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  pos += length;
  return value;
}

// Decodes and lower-cases in one pass into a buffer the caller keeps, so that a search over
// many titles does not allocate per title.
void DecodeLowerInto(std::string_view text, std::u32string& out) {
  out.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back((byte >= 'A' && byte <= 'Z') ? byte + 0x20 : byte);
      ++pos;
    } else {
      out.push_back(LowerCaseOf(DecodeOne(text, pos)));
    }
  }
}

// The Jaro–Winkler measure with its working buffers, reused across calls. Not thread-safe:
// one instance per thread or per search.
class JaroWinklerScratch {
 public:
  float Similarity(std::u32string_view first, std::u32string_view second) {
    const size_t firstLength = first.size();
    const size_t secondLength = second.size();
    if (firstLength == 0 || secondLength == 0) return 0.0f;
    if (first == second) return 1.0f;

    // Window half-width; -1 when the longer text has one code point (then nothing matches
    // unless the texts are equal, which was handled above).
    const auto window = static_cast<std::ptrdiff_t>(std::max(firstLength, secondLength) / 2) - 1;
    const auto firstSize = static_cast<std::ptrdiff_t>(firstLength);
    const auto secondSize = static_cast<std::ptrdiff_t>(secondLength);
    secondMatched_.assign(secondLength, 0);
    firstMatched_.clear();
    for (std::ptrdiff_t i = 0; i < firstSize; ++i) {
      const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, i - window);
      if (from >= secondSize) break;  // every later window starts further right
      const std::ptrdiff_t to = std::min(secondSize, i + window + 1);
      const char32_t c = first[i];
      for (std::ptrdiff_t j = from; j < to; ++j) {
        if (secondMatched_[j] == 0 && second[j] == c) {
          secondMatched_[j] = 1;
          firstMatched_.push_back(c);
          break;
        }
      }
    }
    if (firstMatched_.empty()) return 0.0f;

    // Pair the matched code points of both texts in order; differing pairs are half
    // transpositions.
    int differing = 0;
    size_t k = 0;
    for (size_t j = 0; j < secondLength; ++j) {
      if (secondMatched_[j] != 0) {
        if (second[j] != firstMatched_[k]) ++differing;
        ++k;
      }
    }

    const auto m = static_cast<float>(firstMatched_.size());
    const float t = static_cast<float>(differing) / 2.0f;
    const float jaro =
        (m / static_cast<float>(firstLength) + m / static_cast<float>(secondLength) + (m - t) / m) /
        3.0f;
    if (jaro == 0.0f || jaro == 1.0f) return jaro;

    const size_t limit = std::min<size_t>({4, firstLength, secondLength});
    size_t prefix = 0;
    while (prefix < limit && first[prefix] == second[prefix]) ++prefix;
    return jaro + (1.0f - jaro) * static_cast<float>(prefix) * 0.1f;
  }

 private:
  std::vector<uint8_t> secondMatched_;  // 1 where a position of the second text is taken
  std::vector<char32_t> firstMatched_;  // matched code points of the first text, in order
};

// Scores many titles against one search text. Each title is decoded and lower-cased into a
// buffer kept across titles; the same pass counts the code points the title shares with the
// search text. Matches pair equal code points, so that count (with multiplicity) bounds m;
// with no transpositions and the actual common prefix it gives the highest score the title
// could reach, and the full measure runs only when that ceiling reaches the threshold.
class TitleMatcher {
 public:
  TitleMatcher(std::string_view searchText, const WordSearch& words) : words_(words) {
    DecodeLowerInto(searchText, search_);
    for (char32_t c : search_) {
      if (c < 0x80) {
        if (asciiInSearch_[c]++ == 0) asciiDistinct_.push_back(c);
        continue;
      }
      auto found = std::find_if(others_.begin(), others_.end(),
                                [c](const OtherCount& entry) { return entry.codePoint == c; });
      if (found == others_.end()) {
        others_.push_back({c, 1, 0});
      } else {
        ++found->inSearch;
      }
    }
    asciiLeft_ = asciiInSearch_;
    for (auto& entry : others_) entry.left = entry.inSearch;
  }

  struct Verdict {
    bool words;  // every word of the search text occurs in the title
    // The similarity of the title to the search text; for a title that is no word match and
    // cannot reach the threshold, some value below it.
    float similarity;
  };

  Verdict Score(std::string_view title, float threshold) {
    if (buffer_.size() < title.size()) buffer_.resize(title.size());  // >= code points
    char32_t* out = buffer_.data();
    size_t length = 0;
    size_t shared = 0;
    bool foldDiffers = false;
    size_t pos = 0;
    while (pos < title.size()) {
      const auto byte = static_cast<unsigned char>(title[pos]);
      if (byte < 0x80) {
        const char32_t c = (byte >= 'A' && byte <= 'Z') ? byte + 0x20 : byte;
        out[length++] = c;
        ++pos;
        // Branch-free: whether a letter is shared is close to random per letter.
        const uint32_t hit = asciiLeft_[c] != 0 ? 1 : 0;
        asciiLeft_[c] -= hit;
        shared += hit;
        continue;
      }
      const char32_t c = LowerCaseOf(DecodeOne(title, pos));
      out[length++] = c;
      foldDiffers |= FoldLowered(c) != c;
      for (auto& entry : others_) {
        if (entry.codePoint == c) {
          if (entry.left != 0) {
            --entry.left;
            ++shared;
          }
          break;
        }
      }
    }
    for (char32_t c : asciiDistinct_) asciiLeft_[c] = asciiInSearch_[c];
    for (auto& entry : others_) entry.left = entry.inSearch;

    const std::u32string_view lowered(out, length);
    if (WordsMatch(lowered, foldDiffers)) return {true, scratch_.Similarity(lowered, search_)};
    if (!MayReach(lowered, shared, threshold)) return {false, 0.0f};
    return {false, scratch_.Similarity(lowered, search_)};
  }

 private:
  struct OtherCount {
    char32_t codePoint;
    uint32_t inSearch;
    uint32_t left;  // equals inSearch between titles
  };

  // The lowered title differs from its folded form only where `foldDiffers` says so, which
  // is rare: only then is a folded copy made.
  bool WordsMatch(std::u32string_view lowered, bool foldDiffers) {
    if (words_.empty()) return false;
    if (!foldDiffers) return words_.MatchesAll(lowered);
    folded_.assign(lowered.begin(), lowered.end());
    for (char32_t& c : folded_) c = FoldLowered(c);
    return words_.MatchesAll(folded_);
  }

  bool MayReach(std::u32string_view title, size_t shared, float threshold) const {
    const size_t titleLength = title.size();
    const size_t searchLength = search_.size();
    shared = std::min({shared, titleLength, searchLength});
    if (shared == 0) return false;  // no match possible, or an empty text: similarity 0

    const size_t limit = std::min<size_t>({4, titleLength, searchLength});
    size_t prefix = 0;
    while (prefix < limit && title[prefix] == search_[prefix]) ++prefix;

    const auto m = static_cast<double>(shared);
    const double jaro =
        (m / static_cast<double>(titleLength) + m / static_cast<double>(searchLength) + 1.0) / 3.0;
    const double best = jaro + (1.0 - jaro) * static_cast<double>(prefix) * 0.1;
    // The margin covers the rounding of the single-precision measure.
    return best >= static_cast<double>(threshold) - 1e-4;
  }

  const WordSearch& words_;
  std::u32string search_;  // lower-cased
  std::array<uint32_t, 128> asciiInSearch_{};
  std::array<uint32_t, 128> asciiLeft_{};  // equals asciiInSearch_ between titles
  std::vector<char32_t> asciiDistinct_;
  std::vector<OtherCount> others_;  // code points above ASCII, a handful at most
  std::vector<char32_t> buffer_;    // the current title, decoded and lower-cased
  std::u32string folded_;           // the current title folded, when that differs
  JaroWinklerScratch scratch_;
};

}  // namespace

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) out.push_back(DecodeOne(text, pos));
  return out;
}

std::u32string ToLowerSimple(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) out.push_back(LowerCaseOf(c));
  return out;
}

float JaroWinkler(std::u32string_view first, std::u32string_view second) {
  thread_local JaroWinklerScratch scratch;
  return scratch.Similarity(first, second);
}

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

std::u32string FoldCase(std::string_view text) {
  std::u32string folded;
  DecodeLowerInto(text, folded);
  for (char32_t& c : folded) c = FoldLowered(c);
  return folded;
}

WordSearch::WordSearch(std::string_view searchText) {
  std::u32string word;
  for (char32_t c : FoldCase(searchText)) {
    if (!IsWhiteSpace(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      words_.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words_.push_back(std::move(word));
}

bool WordSearch::MatchesAll(std::u32string_view folded) const {
  if (words_.empty()) return false;
  return std::all_of(words_.begin(), words_.end(), [folded](const std::u32string& word) {
    return folded.find(word) != std::u32string_view::npos;
  });
}

bool WordSearch::EachWordInOneOf(std::u32string_view first, std::u32string_view second) const {
  if (words_.empty()) return false;
  return std::all_of(words_.begin(), words_.end(), [first, second](const std::u32string& word) {
    return first.find(word) != std::u32string_view::npos ||
           second.find(word) != std::u32string_view::npos;
  });
}

std::vector<LikeMatch> LikeOrder(const std::vector<Share>& shares, std::string_view searchText) {
  const WordSearch words(searchText);
  TitleMatcher matcher(searchText, words);
  std::vector<LikeMatch> wordMatches;
  std::vector<LikeMatch> fuzzyMatches;
  for (size_t index = 0; index < shares.size(); ++index) {
    const auto [isWordMatch, similarity] = matcher.Score(shares[index].Title, kLikeThreshold);
    if (isWordMatch) {
      wordMatches.push_back({index, similarity});
    } else if (similarity >= kLikeThreshold) {
      fuzzyMatches.push_back({index, similarity});
    }
  }
  const auto ascending = [](const LikeMatch& a, const LikeMatch& b) { return a.sim < b.sim; };
  std::sort(wordMatches.begin(), wordMatches.end(), ascending);
  std::sort(fuzzyMatches.begin(), fuzzyMatches.end(), ascending);
  wordMatches.insert(wordMatches.end(), fuzzyMatches.begin(), fuzzyMatches.end());
  return wordMatches;
}

std::vector<Share> Like(const std::vector<Share>& shares, std::string_view searchText) {
  const std::vector<LikeMatch> order = LikeOrder(shares, searchText);
  std::vector<Share> result;
  result.reserve(order.size());
  for (const auto& [index, sim] : order) {
    result.push_back(shares[index]);
    result.back().Sim = sim;
  }
  return result;
}

std::vector<Share> Like(std::vector<Share>&& shares, std::string_view searchText) {
  const std::vector<LikeMatch> order = LikeOrder(shares, searchText);
  std::vector<Share> result;
  result.reserve(order.size());
  for (const auto& [index, sim] : order) {
    result.push_back(std::move(shares[index]));  // each index occurs once
    result.back().Sim = sim;
  }
  return result;
}

}  // namespace common
