/*
 * Converts between time points and RFC 3339 text without a locale or a format string. Formatting
 * goes through the C calendar functions, while parsing walks the text once with a shared position
 * and then checks and assembles the fields with the chrono calendar. The parser keeps fractions of
 * a second that the formatter drops, so a round trip can lose them.
 */
#include "text/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace text {

std::string FormatRFC3339(Time t, bool local) {
  // floor rounds down before 1970 as well: half a second before the epoch prints as 23:59:59 of
  // the previous day, where truncation would give 00:00:00.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = local ? tm.tm_gmtoff : 0;
  // A local zone that is level with UTC also prints "Z", not "+00:00".
  if (offset == 0) return out + "Z";
  const long a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  size_t pos = 0;
  // Reads exactly n digits and moves pos only on success; a shorter number fails.
  const auto digits = [&](size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  const auto expect = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return std::nullopt;
  }
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. Digits after the ninth are
      // consumed but add nothing.
      if (n < 9) nanos += (s[pos] - '0') * scale, scale /= 10;
      ++pos, ++n;
    }
    if (n == 0) return std::nullopt;
  }
  long offset = 0;
  if (expect('Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600L + om * 60L);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // A time point counts nanoseconds: about 292 years either side of 1970. A date beyond that
  // cannot be held (converting it would overflow), so it does not parse.
  constexpr auto kLimit = duration_cast<days>(Time::duration::max()).count() - 2;
  const auto since_epoch = sys_days{ymd}.time_since_epoch().count();
  // With nanosecond ticks the limit is 106751 - 2 = 106749 days. The two spare days leave room for
  // the time of day and the zone offset, each shorter than a day, in the sum below.
  if (since_epoch > kLimit || since_epoch < -kLimit) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00:00+01:00 becomes 11:00:00Z.
  return Time{sys_days{ymd}} + hours(hour) + minutes(minute) + seconds(second) - seconds(offset) +
         duration_cast<Time::duration>(nanoseconds(nanos));
}

}  // namespace text
