// Date-times of the shared records: a UTC instant with microsecond resolution whose empty
// value is the year-1 instant (written 0001-01-01T00:00:00Z).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace common {

class DateTime {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

  DateTime() = default;  // the empty value
  explicit DateTime(TimePoint t) : time_(t) {}

  static DateTime Now();
  // Store text "YYYY-MM-DD hh:mm:ss" (fractions allowed) taken as the same wall-clock time
  // in UTC, without zone conversion. Also accepts a 'T' separator and a trailing 'Z'.
  static std::optional<DateTime> FromStoreText(std::string_view text);
  // RFC 3339 text with any zone offset; the instant is kept, the offset is not.
  static std::optional<DateTime> FromRfc3339(std::string_view text);

  bool empty() const { return time_ == Empty(); }
  TimePoint time() const { return time_; }

  // RFC 3339 in UTC with 'Z'; fractional seconds only when not zero, trailing zeros trimmed.
  std::string ToRfc3339() const;
  // "YYYY-MM-DD hh:mm:ss" of the UTC wall-clock fields.
  std::string ToStoreText() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  static constexpr TimePoint Empty() { return std::chrono::sys_days{std::chrono::year{1} / 1 / 1}; }
  TimePoint time_ = Empty();
};

// Local wall-clock time in store form, as writers of time columns store it.
std::string LocalStoreTimeNow();

}  // namespace common
