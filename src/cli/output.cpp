#include "cli/output.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "common/matching.h"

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

std::string Format(const char* format, double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), format, value);
  return text.data();
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (char32_t c : common::DecodeUtf8(text)) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0x300 && c <= 0x36F)) continue;
    width += IsWide(c) ? 2 : 1;
  }
  return width;
}

std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  std::string out;
  auto write = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - DisplayWidth(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  };
  write(header);
  for (const auto& row : rows) write(row);
  return out;
}

std::string HumanSize(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr std::array<const char*, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return Format(unit >= 2 ? "%.2f" : "%.1f", value) + " " + kUnits[unit];
}

std::string StatusWord(int64_t status) {
  constexpr std::array<const char*, 8> kWords{"not downloaded", "queued", "complete", "downloading",
                                              "stopped",        "failed", "expired",  "removed"};
  return status >= 0 && status < 8 ? kWords[static_cast<size_t>(status)] : "unknown";
}

std::string ClockText(int64_t seconds) {
  if (seconds < 0) return "?";
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return h > 0 ? std::to_string(h) + ":" + two(m) + ":" + two(s) : std::to_string(m) + ":" + two(s);
}

void SpeedMeter::Add(Clock::time_point at, int64_t bytes) {
  samples_.push_back({at, bytes});
  while (samples_.size() > 2 && at - samples_.front().at > window_) samples_.pop_front();
}

double SpeedMeter::BytesPerSecond() const {
  if (samples_.size() < 2) return 0;
  const auto span = samples_.back().at - samples_.front().at;
  const double seconds = std::chrono::duration<double>(span).count();
  if (seconds < 0.2) return 0;
  return std::max(0.0,
                  static_cast<double>(samples_.back().bytes - samples_.front().bytes) / seconds);
}

std::string ProgressText(int64_t done, int64_t size, double bytesPerSecond, bool bar) {
  const double fraction = size > 0 ? std::clamp(static_cast<double>(done) / size, 0.0, 1.0) : 0;
  const int percent = static_cast<int>(std::floor(fraction * 100));
  const std::string speed =
      bytesPerSecond > 0 ? HumanSize(static_cast<int64_t>(bytesPerSecond)) + "/s" : "-- /s";
  const std::string left =
      bytesPerSecond > 0
          ? ClockText(static_cast<int64_t>(std::ceil((size - done) / bytesPerSecond)))
          : "?";
  if (!bar) {
    return std::to_string(percent) + "% (" + HumanSize(done) + " of " + HumanSize(size) + ", " +
           speed + ", " + left + " left)";
  }
  constexpr int kBarWidth = 24;
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string text = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] ";
  const std::string pct = std::to_string(percent) + "%";
  text += std::string(4 - std::min<size_t>(4, pct.size()), ' ') + pct;
  text += "  " + HumanSize(done) + " / " + HumanSize(size) + "  " + speed + "  " + left + " left";
  return text;
}

}  // namespace cli
