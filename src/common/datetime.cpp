/*
 * Parses and prints the records' date-times. ParseWallClock reads the shared "date
 * time[.fraction]" prefix, and FromStoreText and FromRfc3339 differ only in what may follow it.
 * FormatWallClock writes the UTC fields for both text forms. Times keep microseconds; only
 * LocalStoreTimeNow uses the local zone.
 */
#include "common/datetime.h"

#include <cstdio>
#include <ctime>

#include "common/integer.h"

namespace common {
namespace {

using namespace std::chrono;

// Parses "YYYY-MM-DD[ T]hh:mm:ss[.frac]" and returns the fields as a UTC time point plus
// the number of characters consumed.
std::optional<std::pair<DateTime::TimePoint, size_t>> ParseWallClock(std::string_view s) {
  auto digits = [&](size_t pos, size_t n) { return DigitsAt(s, pos, n); };
  // The fixed 19-character layout is checked first, so any shorter text is refused before digits
  // are read.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
  auto h = digits(11, 2), mi = digits(14, 2), se = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  year_month_day ymd{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
  // ok() refuses dates such as February 30. A seconds value of 60 is accepted, and adding it
  // carries into the next minute.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  DateTime::TimePoint tp = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*se};
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (pos == s.size() || s[pos] < '0' || s[pos] > '9') return std::nullopt;  // "05." alone
    int64_t micros = 0;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are read but dropped, not rounded: ".1234567" gives 123456 µs, while
      // ".5" is padded to 500000.
      if (scale < 6) {
        micros = micros * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    for (; scale < 6; ++scale) micros *= 10;
    tp += microseconds{micros};
  }
  return std::pair{tp, pos};
}

}  // namespace

DateTime DateTime::Now() {
  return DateTime(floor<microseconds>(system_clock::now()));
}

std::optional<DateTime> DateTime::FromStoreText(std::string_view text) {
  auto parsed = ParseWallClock(text);
  if (!parsed) return std::nullopt;
  auto rest = text.substr(parsed->second);
  // Only nothing or "Z" may follow, so a zone offset is refused here.
  if (!rest.empty() && rest != "Z") return std::nullopt;
  return DateTime(parsed->first);
}

std::optional<DateTime> DateTime::FromRfc3339(std::string_view text) {
  auto parsed = ParseWallClock(text);
  // Indexing [10] is in range because a successful parse needs at least 19 characters.
  if (!parsed || text[10] != 'T') return std::nullopt;
  auto rest = text.substr(parsed->second);
  if (rest == "Z" || rest == "z") return DateTime(parsed->first);
  // "+hh:mm" / "-hh:mm" with exactly two digits each (a scanf would also take "+-5:00").
  auto digit = [&](size_t i) { return rest[i] >= '0' && rest[i] <= '9' ? rest[i] - '0' : -1; };
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
  int h1 = digit(1), h2 = digit(2), m1 = digit(4), m2 = digit(5);
  if (h1 < 0 || h2 < 0 || m1 < 0 || m2 < 0) return std::nullopt;
  int oh = h1 * 10 + h2, om = m1 * 10 + m2;
  if (oh > 23 || om > 59) return std::nullopt;
  auto offset = hours{oh} + minutes{om};
  // An offset east of UTC is subtracted: 12:00+02:00 becomes 10:00Z.
  return DateTime(rest[0] == '+' ? parsed->first - offset : parsed->first + offset);
}

// "YYYY-MM-DD<sep>hh:mm:ss" of the UTC fields of a time point (GCC 12 has no std::format).
std::string FormatWallClock(DateTime::TimePoint t, char sep) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  // Flooring to days keeps the time of day non-negative, even before 1970.
  hh_mm_ss hms{floor<seconds>(t - day)};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), sep, int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

std::string DateTime::ToRfc3339() const {
  std::string out = FormatWallClock(time_, 'T');
  // The microseconds past the whole second; flooring keeps them non-negative for earlier times
  // too.
  auto frac = (time_ - floor<seconds>(time_)).count();
  if (frac != 0) {
    char f[8];
    // Six zero-padded digits, then trailing zeros dropped: 500000 becomes ".5", 120 becomes
    // ".00012".
    std::snprintf(f, sizeof f, "%06lld", static_cast<long long>(frac));
    std::string digits = f;
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string DateTime::ToStoreText() const {
  return FormatWallClock(time_, ' ');
}

std::string LocalStoreTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace common
