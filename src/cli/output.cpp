/*
 * Turns text and download figures into terminal output. DisplayWidth counts columns per decoded
 * code point, and Ellipsize and RenderTable use it so that cells with wide characters still line
 * up. OutputWidth picks the width a table is fitted to. RenderTable measures every cell, narrows
 * the shrinkable columns one cut at a time, then writes each row with its cells cut to the chosen
 * widths. HumanSize, ClockText, StatusWord and ReasonWords build the pieces of the status and
 * progress lines, and no call keeps state for the next.
 */
#include "cli/output.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/integer.h"
#include "common/matching.h"
#include "common/records.h"
#include "platform/terminal.h"

namespace cli {
namespace {

bool IsWide(char32_t c) {
  // The East Asian Wide and Fullwidth blocks that file names use.
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

size_t CodePointWidth(char32_t c) {
  // Control characters (C0, DEL, C1) and the combining diacritical marks U+0300..U+036F take no
  // column, so "e" followed by U+0301 measures 1.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0x300 && c <= 0x36F)) return 0;
  return IsWide(c) ? 2 : 1;
}

// snprintf cuts anything longer than 31 characters, so the buffer is always terminated; the sizes
// passed here stay far shorter.
std::string Format(const char* format, double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), format, value);
  return text.data();
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  // The width is the sum over all decoded code points, so a base letter plus its combining mark
  // counts once.
  for (char32_t c : common::DecodeUtf8(text)) width += CodePointWidth(c);
  return width;
}

std::string Ellipsize(std::string_view text, size_t width) {
  // Text that already fits gets no ellipsis. Width 0 gives "" because the ellipsis itself takes
  // one column.
  if (DisplayWidth(text) <= width) return std::string(text);
  if (width == 0) return "";
  constexpr std::string_view kEllipsis = "\u2026";  // one column
  // One column is kept back for the ellipsis.
  const size_t room = width - 1;
  size_t used = 0;
  size_t end = 0;  // bytes of `text` kept
  size_t pos = 0;
  while (pos < text.size()) {
    // Step over continuation bytes so each pass measures one whole UTF-8 sequence. Example:
    // "日本語ab" (8 columns) at width 5 gives room 4, keeps 日本, stops at 語 (4 + 2 > 4) and returns
    // "日本…".
    size_t next = pos + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    const std::u32string decoded = common::DecodeUtf8(text.substr(pos, next - pos));
    size_t w = 0;
    for (char32_t c : decoded) w += CodePointWidth(c);
    // The loop stops at the first sequence that does not fit, so no later, narrower character is
    // kept; zero-width marks after a kept character are kept.
    if (used + w > room) break;
    used += w;
    end = next;
    pos = next;
  }
  return std::string(text.substr(0, end)) + std::string(kEllipsis);
}

// Without a terminal the result is 0 whatever the other sources say. The terminal's own count
// wins, then a positive COLUMNS value; a COLUMNS of "0" or "abc" gives 80.
size_t OutputWidth(const WidthSources& sources) {
  if (!sources.terminal) return 0;
  if (sources.terminalColumns > 0) return sources.terminalColumns;
  if (auto columns = common::ParseInteger<uint32_t>(sources.columnsVariable);
      columns && *columns > 0)
    return *columns;
  return 80;
}

size_t OutputWidth() {
  WidthSources sources;
  sources.terminal = platform::OutputIsTerminal();
  sources.terminalColumns = platform::TerminalColumns();
  const char* columns = std::getenv("COLUMNS");
  // An unset COLUMNS is passed as empty text; the view points into the environment only for this
  // call.
  sources.columnsVariable = columns ? columns : "";
  return OutputWidth(sources);
}

std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows,
                        const TableLayout& layout) {
  // Widths are sized by the header, so cells beyond the header's count are neither measured nor
  // written.
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  };
  measure(header);
  for (const auto& row : rows) measure(row);

  if (layout.width > 0 && !widths.empty()) {
    // Two separator columns between each pair of columns count toward the total.
    size_t total = 2 * (widths.size() - 1);
    for (size_t w : widths) total += w;
    constexpr size_t kNarrowest = 8;
    // Non-shrinkable columns keep floor 0 but are never chosen. A header "Name" gives floor 4;
    // "Description" gives 8.
    std::vector<size_t> floor(widths.size(), 0);
    for (size_t column : layout.shrinkable)
      if (column < widths.size())
        floor[column] = std::min(kNarrowest, DisplayWidth(header[column]));
    while (total > layout.width) {
      // The widest shrinkable column that can still give a column.
      size_t widest = widths.size();
      for (size_t column : layout.shrinkable) {
        // A column already at its floor (or at 1 when its floor is 0) has nothing more to give.
        if (column >= widths.size() || widths[column] <= std::max<size_t>(floor[column], 1))
          continue;
        if (widest == widths.size() || widths[column] > widths[widest]) widest = column;
      }
      // No column can give more, so the table is left wider than the limit.
      if (widest == widths.size()) break;
      const size_t excess = total - layout.width;
      // Down to the next widest, at most, so that the widths even out.
      size_t second = floor[widest];
      for (size_t column : layout.shrinkable)
        if (column != widest && column < widths.size()) second = std::max(second, widths[column]);
      // The cut is at least 1, so each pass makes progress even when two columns tie. It never
      // takes a column below its floor, because the chosen column is wider than max(floor, 1).
      const size_t cut =
          std::max<size_t>(1, std::min(excess, widths[widest] - std::max(second, floor[widest])));
      widths[widest] -= cut;
      total -= cut;
    }
  }

  std::string out;
  auto write = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      const std::string cell = Ellipsize(row[i], widths[i]);
      line += cell;
      // Padding is measured on the cut cell plus the two separator spaces; the row's last cell
      // gets none.
      if (i + 1 < row.size()) line += std::string(widths[i] - DisplayWidth(cell) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  };
  write(header);
  for (const auto& row : rows) write(row);
  return out;
}

std::string HumanSize(int64_t bytes) {
  // Negative counts land here too and print as, for example, "-5 B".
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr std::array<const char*, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // The unit stops at PiB, so larger values stay in PiB. Example: 1536 gives 1.5 and "1.5 KiB".
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  // GiB and above show two decimals; KiB and MiB show one.
  return Format(unit >= 2 ? "%.2f" : "%.1f", value) + " " + kUnits[unit];
}

std::string StatusWord(int64_t status) {
  constexpr std::array<const char*, 8> kWords{"not downloaded", "queued", "complete", "downloading",
                                              "stopped",        "failed", "expired",  "removed"};
  // Codes outside 0..7 read "unknown".
  return status >= 0 && status < 8 ? kWords[static_cast<size_t>(status)] : "unknown";
}

std::string ReasonWords(std::string_view reason) {
  // The lookup matches the reason text exactly, so any other spelling gives "".
  static const std::map<std::string_view, const char*> kWords{
      {common::kReasonHostGone, "host went away or cannot be reached"},
      {common::kReasonFileChanged, "file changed or removed on the host"},
      {common::kReasonDiskFull, "disk full"},
      {common::kReasonNoPermission, "no permission to write the file"},
      {common::kReasonStopped, "stopped by the user"},
  };
  auto it = kWords.find(reason);
  return it == kWords.end() ? "" : it->second;
}

std::string StatusWithReason(int64_t status, std::string_view reason) {
  std::string text = StatusWord(status);
  // A stopped download says "stopped" already; its reason adds nothing.
  const std::string words = status == common::kStatusStopped ? "" : ReasonWords(reason);
  if (!words.empty()) text += " (" + words + ")";
  return text;
}

std::string ClockText(int64_t seconds) {
  if (seconds < 0) return "?";
  // Example: 3723 gives h 1, m 2, s 3 and "1:02:03"; 7 gives "0:07". Hours do not wrap at 24.
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return h > 0 ? std::to_string(h) + ":" + two(m) + ":" + two(s) : std::to_string(m) + ":" + two(s);
}

std::string ProgressText(int64_t done, int64_t size, int64_t bytesPerSecond, int64_t secondsLeft,
                         bool bar) {
  // A size of 0 or below shows 0%, and done beyond size is clamped to 100%.
  const double fraction = size > 0 ? std::clamp(static_cast<double>(done) / size, 0.0, 1.0) : 0;
  // Rounding down keeps 99.9% at "99%", so only a finished download shows 100.
  const int percent = static_cast<int>(std::floor(fraction * 100));
  const std::string speed = bytesPerSecond > 0 ? HumanSize(bytesPerSecond) + "/s" : "-- /s";
  const std::string left = ClockText(secondsLeft);
  if (!bar) {
    return std::to_string(percent) + "% (" + HumanSize(done) + " of " + HumanSize(size) + ", " +
           speed + ", " + left + " left)";
  }
  constexpr int kBarWidth = 24;
  // Truncation: a fraction of 0.45 gives 10.8, so 10 '#' and 14 '-'.
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string text = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] ";
  const std::string pct = std::to_string(percent) + "%";
  // The percentage is right-aligned in four columns: "5%" becomes "  5%", and "100%" gets no
  // padding.
  text += std::string(4 - std::min<size_t>(4, pct.size()), ' ') + pct;
  text += "  " + HumanSize(done) + " / " + HumanSize(size) + "  " + speed + "  " + left + " left";
  return text;
}

}  // namespace cli
