#include "sorvex/datetime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>

#include "sorvex/errors.h"

namespace sorvex {
namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Wall-clock seconds of a calendar time, counted as if it were UTC.
long long wall_seconds(int year, int month, int day, int hour, int minute, int second) {
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600LL +
         minute * 60LL + second;
}

// Wall-clock seconds (counted as if UTC) of the host's local time at POSIX second `u`.
long long local_wall(long long u) {
  std::time_t t = static_cast<std::time_t>(u);
  std::tm tm{};
  localtime_r(&t, &tm);
  return wall_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The POSIX second at which the local clock shows wall-clock seconds `t`. Solves
// local_wall(u) == t; of two solutions (a time passed twice) `fold` picks the first or
// the second; without a solution (a skipped time) fold 0 takes the offset before the
// change and fold 1 the one after it. The largest offset change on record is below a day.
long long local_to_posix(long long t, int fold) {
  constexpr long long max_fold_seconds = 86400;
  const long long a = local_wall(t) - t;
  const long long u1 = t - a;
  const long long t1 = local_wall(u1);
  long long b = 0;
  if (t1 == t) {
    const long long probe = u1 + (fold ? max_fold_seconds : -max_fold_seconds);
    b = local_wall(probe) - probe;
    if (a == b) return u1;
  } else {
    b = t1 - u1;
  }
  const long long u2 = t - b;
  if (local_wall(u2) == t) return u2;
  if (t1 == t) return u1;
  return fold ? std::min(u1, u2) : std::max(u1, u2);
}

DateTime from_tm(const std::tm& tm, int microsecond, std::optional<int> offset) {
  DateTime dt;
  dt.year = tm.tm_year + 1900;
  dt.month = tm.tm_mon + 1;
  dt.day = tm.tm_mday;
  dt.hour = tm.tm_hour;
  dt.minute = tm.tm_min;
  dt.second = tm.tm_sec;
  dt.microsecond = microsecond;
  dt.utc_offset = offset;
  return dt;
}

}  // namespace

DateTime DateTime::make(int year, int month, int day, int hour, int minute, int second, int microsecond,
                        std::optional<int> utc_offset, int fold) {
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
  if (utc_offset && std::abs(*utc_offset) >= 86400) throw ValueError("offset must be a timedelta strictly between -24h and 24h");
  if (fold != 0 && fold != 1) throw ValueError("fold must be either 0 or 1");
  return DateTime{year, month, day, hour, minute, second, microsecond, utc_offset, fold};
}

DateTime DateTime::from_timestamp(double ts, std::optional<int> utc_offset) {
  // Years 1 to 9999, with a day of slack for the offset; the year is checked below.
  if (!std::isfinite(ts) || ts < -62135596800.0 - 86400.0 || ts > 253402300799.0 + 86400.0) {
    throw ValueError("timestamp out of range for a date-time: " + std::to_string(ts));
  }
  double whole = std::floor(ts);
  int micro = static_cast<int>(std::nearbyint((ts - whole) * 1e6));  // half to even
  if (micro >= 1000000) {
    whole += 1;
    micro -= 1000000;
  }
  const auto secs = static_cast<long long>(whole);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc_offset) {
    t += *utc_offset;
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  DateTime dt = from_tm(tm, micro, utc_offset);
  if (dt.year < 1 || dt.year > 9999) throw ValueError("year " + std::to_string(dt.year) + " is out of range");
  if (!utc_offset) {
    // The second pass through a repeated local time: its first solution lies earlier.
    long long wall = wall_seconds(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second);
    if (local_to_posix(wall, 0) != secs) dt.fold = 1;
  }
  return dt;
}

double DateTime::timestamp() const {
  const long long wall = wall_seconds(year, month, day, hour, minute, second);
  if (utc_offset) {
    // Whole microseconds, then one division: the correctly rounded number of seconds.
    return static_cast<double>((wall - *utc_offset) * 1000000 + microsecond) / 1e6;
  }
  return static_cast<double>(local_to_posix(wall, fold)) + microsecond / 1e6;
}

int DateTime::effective_utc_offset() const {
  if (utc_offset) return *utc_offset;
  std::time_t t = static_cast<std::time_t>(std::floor(timestamp()));
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

DateTime DateTime::add_days(int days) const {
  long long d = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + days;
  std::time_t t = static_cast<std::time_t>(d * 86400);
  std::tm tm{};
  gmtime_r(&t, &tm);
  DateTime out = *this;
  out.fold = 0;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  if (out.year < 1 || out.year > 9999) throw ValueError("date value out of range");
  return out;
}

DateTime DateTime::fromisoformat(const std::string& text) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?(Z|[+-]\d{2}:?\d{2})?$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) throw ValueError("Invalid isoformat string: '" + text + "'");
  auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  int micro = 0;
  if (m[7].matched) {
    std::string frac = m[7].str();
    frac.resize(6, '0');
    micro = std::stoi(frac);
  }
  std::optional<int> offset;
  if (m[8].matched) {
    std::string tz = m[8].str();
    if (tz == "Z") {
      offset = 0;
    } else {
      std::string digits;
      for (char c : tz.substr(1))
        if (c != ':') digits += c;
      int off = std::stoi(digits.substr(0, 2)) * 3600 + std::stoi(digits.substr(2, 2)) * 60;
      offset = tz[0] == '-' ? -off : off;
    }
  }
  return make(num(1), num(2), num(3), num(4), num(5), num(6), micro, offset);
}

std::string DateTime::isoformat(char sep) const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", year, month, day, sep, hour, minute, second);
  std::string out(buf);
  if (microsecond) {
    std::snprintf(buf, sizeof buf, ".%06d", microsecond);
    out += buf;
  }
  if (utc_offset) {
    int off = std::abs(*utc_offset);
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", *utc_offset < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace sorvex
