// Text output of the command line: tables that line up on a terminal (wide characters count
// twice), sizes, status words and the download progress line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Columns a terminal gives the UTF-8 text: East Asian wide characters take two.
size_t DisplayWidth(std::string_view text);

// `text` cut to at most `width` display columns, ending with "…" when something was cut; cuts
// fall between characters, never inside one (a wide character that would straddle the limit
// goes too).
std::string Ellipsize(std::string_view text, size_t width);

// The width a table must fit: the terminal's columns when standard output is a terminal
// (COLUMNS when the terminal does not tell, 80 when neither does), 0 (no limit) otherwise, so
// that scripts get whole values.
struct WidthSources {
  bool terminal = false;
  size_t terminalColumns = 0;  // 0: unknown
  std::string_view columnsVariable;
};
size_t OutputWidth(const WidthSources& sources);
// The same for this process's standard output.
size_t OutputWidth();

struct TableLayout {
  size_t width = 0;  // display columns a line may take; 0: no limit
  // Columns that may be cut, in any order; the widest of them gives up a column first.
  std::vector<size_t> shrinkable;
};

// A header row and rows, columns separated by two spaces; the last column is not padded.
// When the lines are wider than the layout allows, the shrinkable columns are cut (each keeps
// at least its header's width or 8 columns, whichever is less) until they fit, or as far as
// they can.
std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows,
                        const TableLayout& layout = {});

// "0 B", "512 B", "1.5 KiB", "8.0 MiB", "2.00 GiB".
std::string HumanSize(int64_t bytes);

// The word for a download status code (0..7), "unknown" otherwise.
std::string StatusWord(int64_t status);

// Why a download stopped short, in words, for a record's "reason" ("hostGone"...); "" for none
// and for a reason this program does not know.
std::string ReasonWords(std::string_view reason);

// A download status with its reason: "failed (disk full)", or the status word alone.
std::string StatusWithReason(int64_t status, std::string_view reason);

// "0:07", "12:34", "1:02:03"; "?" for a negative duration.
std::string ClockText(int64_t seconds);

// One download's progress as shown: with `bar`, "[#####-----]  45%  3.6 MiB / 8.0 MiB
// 2.1 MiB/s  0:02 left" for a terminal line; without, a plain sentence for logs. The speed
// (bytes per second, 0: unknown) and the seconds left (-1: unknown) are the figures the
// program sends with the download's progress.
std::string ProgressText(int64_t done, int64_t size, int64_t bytesPerSecond, int64_t secondsLeft,
                         bool bar);

}  // namespace cli
