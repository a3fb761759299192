// Unicode's simple lower-case mapping from a table of our own, so that every system folds
// titles alike: the C library's tables are not the same everywhere, and Windows has no
// towlower_l. The table (lower_case_table.h) is generated from Debian's glibc, whose results it
// reproduces code point for code point.
#pragma once

#include <cstdint>

namespace common {
namespace case_mapping {

// Code points first, first + step, ... up to last each map to themselves plus delta.
struct LowerCaseRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint8_t step;  // 1 or 2
};

}  // namespace case_mapping

// The simple lower-case form of `c`; a code point without one (including every value that is
// not a code point) is its own.
char32_t LowerCaseOf(char32_t c);

}  // namespace common
