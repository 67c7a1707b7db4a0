/*
 * Turns a date and time with a UTC offset into microseconds since 1970-01-01 UTC, or nothing if
 * the text does not fit. The first nineteen characters are read at fixed positions, then a cursor
 * passes over an optional fraction and a required offset and must land on the end. Field ranges
 * are checked before the day arithmetic, which relies on them.
 */
#include "quillmere/rfc3339.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere {
namespace {

// Reads `count` decimal digits at `at`; nothing if any of them is not a digit.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  // Lets callers ask for digits beyond the end of a short text.
  if (s.size() < at + count) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; the caller tests it first.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before it).
std::int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, so a leap day falls at the end; January and February belong to
  // the year before.
  y -= m <= 2;
  // Rounds down for year -1, which January of year 0 gives: era -1, year 399 of it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era 4 and day 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool is(std::string_view s, std::size_t at, char c) { return at < s.size() && s[at] == c; }

}  // namespace

std::optional<std::int64_t> parse_rfc3339_us(std::string_view s) {
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!is(s, 4, '-') || !is(s, 7, '-') || !is(s, 13, ':') || !is(s, 16, ':')) return std::nullopt;
  if (!is(s, 10, 'T') && !is(s, 10, 't') && !is(s, 10, ' ')) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  // Second 60 (a leap second) counts as second 0 of the next minute.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t at = 19;
  std::int64_t fraction_us = 0;
  if (is(s, at, '.')) {
    ++at;
    const std::size_t first = at;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      // Digits after the sixth are read but dropped, so the fraction is cut, not rounded.
      if (at - first < 6) fraction_us = fraction_us * 10 + (s[at] - '0');
    }
    if (at == first) return std::nullopt;
    // Scales a short fraction up: ".5" becomes 500000.
    for (std::size_t n = at - first; n < 6; ++n) fraction_us *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (is(s, at, 'Z') || is(s, at, 'z')) {
    ++at;
  } else if (is(s, at, '+') || is(s, at, '-')) {
    const auto offset_hour = digits(s, at + 1, 2);
    const auto offset_minute = digits(s, at + 4, 2);
    if (!offset_hour || !offset_minute || !is(s, at + 3, ':')) return std::nullopt;
    if (*offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    offset_seconds = *offset_hour * 3600 + *offset_minute * 60;
    if (s[at] == '-') offset_seconds = -offset_seconds;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;

  // Local time is ahead of UTC by a positive offset, so the offset is subtracted: 01:00+01:00 is
  // 00:00 UTC.
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 +
                               std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second -
                               offset_seconds;
  return seconds * 1'000'000 + fraction_us;
}

}  // namespace quillmere
