// Prints the simple lower-case mapping of the C library's C.UTF-8 locale as the runs of
// src/common/lower_case_table.h: code points that map by the same distance, one after another
// or every second one. Built and run by scripts/unicode/lower-case-table.sh.
#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <vector>

namespace {

struct Run {
  long first;
  long last;
  long delta;
  long step;  // 1: every code point of [first, last]; 2: every second one
};

}  // namespace

int main() {
  const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (unicode == nullptr) {
    std::fprintf(stderr, "no C.UTF-8 locale\n");
    return 1;
  }
  std::vector<Run> runs;
  for (long c = 0x80; c <= 0x10FFFF; ++c) {
    const long delta = static_cast<long>(towlower_l(static_cast<wint_t>(c), unicode)) - c;
    if (delta == 0) continue;
    if (!runs.empty() && runs.back().delta == delta) {
      Run& run = runs.back();
      const long gap = c - run.last;
      if (run.first == run.last && (gap == 1 || gap == 2)) {
        run.step = gap;
        run.last = c;
        continue;
      }
      if (gap == run.step) {
        run.last = c;
        continue;
      }
    }
    runs.push_back({c, c, delta, 1});
  }
  for (const Run& run : runs)
    std::printf("{0x%04lX, 0x%04lX, %ld, %ld},\n", run.first, run.last, run.delta, run.step);
  return 0;
}
