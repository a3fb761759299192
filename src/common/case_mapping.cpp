#include "common/case_mapping.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "common/lower_case_table.h"

namespace common {
namespace {

using case_mapping::kLowerCaseRuns;
using case_mapping::LowerCaseRun;

constexpr char32_t kLastMapped = std::rbegin(kLowerCaseRuns)->last;
constexpr size_t kPageBits = 8;  // pages of 256 code points
constexpr size_t kPages = (kLastMapped >> kPageBits) + 1;

// Which pages hold a code point with a lower-case form: most text above ASCII (CJK, kana,
// Hangul) lies in pages without one and is answered without a search.
constexpr std::array<bool, kPages> kPageHasMapping = [] {
  std::array<bool, kPages> pages{};
  for (const LowerCaseRun& run : kLowerCaseRuns)
    for (size_t page = run.first >> kPageBits; page <= (run.last >> kPageBits); ++page)
      pages[page] = true;
  return pages;
}();

}  // namespace

char32_t LowerCaseOf(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
  if (c > kLastMapped || !kPageHasMapping[c >> kPageBits]) return c;
  // The last run that starts at or before c.
  const auto after =
      std::upper_bound(std::begin(kLowerCaseRuns), std::end(kLowerCaseRuns), c,
                       [](char32_t value, const LowerCaseRun& run) { return value < run.first; });
  if (after == std::begin(kLowerCaseRuns)) return c;
  const LowerCaseRun& run = *std::prev(after);
  if (c > run.last || (c - run.first) % run.step != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + run.delta);
}

}  // namespace common
