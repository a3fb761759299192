/*
 * Converts between a ModTime instant and its "Last-Modified" text, in both directions.
 * FormatModTime shifts the instant by the zone offset, splits the result into a civil date and a
 * second of day, and then appends the fraction, offset and abbreviation. FormatLocalModTime first
 * asks the platform for the local zone at that instant. ParseModTime checks each fixed position of
 * the text and subtracts the offset from the wall time to get back Unix seconds.
 */
#include "common/mod_time.h"

#include <chrono>
#include <cstdio>

#include "common/integer.h"
#include "platform/local_file.h"

namespace common {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity, unlike plain division. FloorDiv(-1, 86400) gives 0 - 1 = -1, so
// one second before the epoch falls on the previous day at second 86399 instead of on day 0 with a
// negative second.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Gives false past the end, so a short text fails the check instead of reading out of range.
bool At(std::string_view text, size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

}  // namespace

std::string FormatModTime(ModTime time, int32_t offsetSeconds, std::string_view abbreviation) {
  using namespace std::chrono;
  const int64_t wall = time.seconds + offsetSeconds;
  const int64_t days = FloorDiv(wall, kSecondsPerDay);
  const int64_t secondOfDay = wall - days * kSecondsPerDay;
  const year_month_day date{sys_days{std::chrono::days{days}}};

  char text[96];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", int(date.year()),
                        unsigned(date.month()), unsigned(date.day()), int(secondOfDay / 3600),
                        int(secondOfDay / 60 % 60), int(secondOfDay % 60));
  std::string out(text, static_cast<size_t>(n));
  // The fraction is printed as nine digits and its trailing zeros are then dropped: nanos
  // 123456700 gives ".1234567". Zero nanos leave out the point as well.
  if (time.nanos > 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09d", time.nanos);
    std::string digits(fraction);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  // Magnitude in whole minutes, with the sign printed apart: -19800 gives 330 minutes, written
  // "-0530".
  const int32_t minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  std::snprintf(text, sizeof text, " %c%02d%02d ", offsetSeconds < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  out += text;
  out += abbreviation;
  return out;
}

std::string FormatLocalModTime(ModTime time) {
  const platform::ZoneAt zone = platform::LocalZoneAt(time.seconds);
  return FormatModTime(time, zone.offsetSeconds, zone.abbreviation);
}

std::optional<ModTime> ParseModTime(std::string_view text) {
  using namespace std::chrono;
  auto y = DigitsAt(text, 0, 4), mo = DigitsAt(text, 5, 2), d = DigitsAt(text, 8, 2);
  auto h = DigitsAt(text, 11, 2), mi = DigitsAt(text, 14, 2), s = DigitsAt(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || !At(text, 4, '-') || !At(text, 7, '-') ||
      !At(text, 10, ' ') || !At(text, 13, ':') || !At(text, 16, ':'))
    return std::nullopt;
  const year_month_day date{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
  // A second of 60 is accepted and simply adds 60 to the wall time.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;

  size_t pos = 19;
  int32_t nanos = 0;
  if (At(text, pos, '.')) {
    size_t digits = 0;
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // More than nine fraction digits are rejected. Fewer digits are scaled up below, so
      // "1234567" becomes 123456700 nanos.
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (!At(text, pos, ' ') || !(At(text, pos + 1, '+') || At(text, pos + 1, '-')))
    return std::nullopt;
  const bool west = text[pos + 1] == '-';
  auto oh = DigitsAt(text, pos + 2, 2), om = DigitsAt(text, pos + 4, 2);
  if (!oh || !om || *om > 59 || !At(text, pos + 6, ' ')) return std::nullopt;
  // The abbreviation is the whole rest of the text, and it must be non-empty and free of spaces.
  const std::string_view abbreviation = text.substr(pos + 7);
  if (abbreviation.empty() || abbreviation.find(' ') != std::string_view::npos) return std::nullopt;

  const int64_t offset = (west ? -1 : 1) * (int64_t{*oh} * 3600 + int64_t{*om} * 60);
  const int64_t days = sys_days{date}.time_since_epoch().count();
  const int64_t wall = days * kSecondsPerDay + *h * 3600 + *mi * 60 + *s;
  // The wall time is local, so subtracting the offset gives UTC: 17:28:37 at +0800 becomes
  // 09:28:37 UTC.
  return ModTime{wall - offset, nanos};
}

}  // namespace common
